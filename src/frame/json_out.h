// Building report objects with cJSON. Every helper throws std::bad_alloc when
// cJSON cannot create an item, so report code stays linear and the handler
// frame turns the failure into the handler's out-of-memory text.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

cJSON* NewObject();  // owned by the caller until attached

// Attach `child` (taking ownership; deleted if attaching fails).
void AddItem(cJSON* object, const char* key, cJSON* child);
void Append(cJSON* array, cJSON* child);

// Create, attach and return a child container.
cJSON* AddObject(cJSON* object, const char* key);
cJSON* AddArray(cJSON* object, const char* key);
cJSON* AppendObject(cJSON* array);

void AddString(cJSON* object, const char* key, std::string_view text);
void AddNumber(cJSON* object, const char* key, double value);
void AddUnsigned(cJSON* object, const char* key, uint64_t value);  // 64-bit unsigned as a JSON number
void AddBool(cJSON* object, const char* key, bool value);
void AddOptionalBool(cJSON* object, const char* key, std::optional<bool> value);  // null when absent

// The key groups used throughout the reports. `stem` is the key without its
// suffix: AddHexDec(o, "image_base", v) adds "image_base_hex" (FormatHex8)
// then "image_base_dec".
void AddHex(cJSON* object, const char* key, uint64_t value);
void AddHexDec(cJSON* object, std::string_view stem, uint64_t value);
void AddHexDecDesc(cJSON* object, std::string_view stem, uint64_t value, std::string_view desc);
void AddDecHex(cJSON* object, std::string_view stem, uint64_t value);  // "_dec" before "_hex"

// Where a reply shows an address that a lookup did not find: a file offset
// that no section holds is shown as all ones, the RVA of a file offset that
// no section holds as 0.
inline uint64_t ShownOffset(std::optional<uint64_t> offset) { return offset.value_or(UINT64_MAX); }
inline uint64_t ShownRva(std::optional<uint64_t> rva) { return rva.value_or(0); }

// Removes every member of `object` (used when a report is replaced by an error).
void ClearObject(cJSON* object);

}  // namespace tarnwick

// What the import reports share besides the walk: texts and the address
// groups of a thunk slot.
#pragma once

#include <cstdint>
#include <optional>

#include "frame/json_writer.h"
#include "pe/import_walk.h"

namespace tarnwick {

// Texts shared by more than one import report.
inline constexpr const char* kImportRvaZeroText =
    "The import table RVA is invalid (the import table entry in the data directory table is empty)";
inline constexpr const char* kImportPointerNullText =
    "The import table pointer is null, unable to traverse the import function";
inline constexpr const char* kOrdinalImportText = "Sn import";
inline constexpr const char* kNameImportText = "Name import";
inline constexpr const char* kOrdinalPrefix = "Ordinal: ";

// The "<table>_rva", "<table>_foa" and "<table>_va" key pairs of one thunk
// slot at `rva` (RVA, its file offset, image base + RVA), as members of the
// open object.
void AddSlotAddresses(JsonWriter& object, const PeFileState& file, const char* table, uint64_t rva,
                      uint64_t image_base);

// The "import_type", "hint_value" and "function_info" keys of one thunk: an
// ordinal thunk shows its ordinal in decimal after `ordinal_prefix`; a name
// thunk shows its hint/name record, or hint 0 and "unknown" when no section
// holds the record.
void AddThunkImport(JsonWriter& object, const PeHeaders& headers, uint64_t thunk,
                    const std::optional<HintName>& record, const char* ordinal_prefix = "");

}  // namespace tarnwick

// The load configuration directory (IMAGE_LOAD_CONFIG_DIRECTORY32 or 64):
// the fields its own Size covers, read at the file's width, and the SafeSEH
// handler table of a PE32 file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pe/pe_file_state.h"

namespace tarnwick {

struct LoadConfigValue {
    const char* name;  // the reply key
    uint64_t value;    // widened
};

struct LoadConfigRecord {
    uint32_t size = 0;        // the structure's own Size field
    uint64_t extent = 0;      // the bytes the fields are read from (Size, or 72 by the PE32 quirk)
    bool size_quirk = false;  // a PE32 Size of 64: SEHandlerTable and SEHandlerCount read past it
    bool cut_by_file = false; // the extent reaches past the end of the file
    std::vector<LoadConfigValue> fields;  // in key order, each that lies wholly within the extent and the file

    std::optional<uint64_t> Value(std::string_view name) const;
};

// Field names other code looks up.
inline constexpr std::string_view kLoadConfigGuardFlags = "guard_flags";
inline constexpr std::string_view kLoadConfigSecurityCookie = "security_cookie";
inline constexpr std::string_view kLoadConfigSeHandlerTable = "se_handler_table";
inline constexpr std::string_view kLoadConfigSeHandlerCount = "se_handler_count";

// The record at file offset `offset` (the Size field must lie in the file:
// OutsideFile("load configuration directory") otherwise).
LoadConfigRecord ReadLoadConfig(const PeHeaders& headers, uint64_t offset);

// The SafeSEH handler table of a PE32 file: the handler RVAs, or a reason
// when the table cannot be read whole (nothing is listed then).
struct SafeSehTable {
    std::vector<uint32_t> rvas;
    const char* reason = nullptr;
};
SafeSehTable ReadSafeSehHandlers(const PeHeaders& headers, uint64_t table_va, uint64_t count);

}  // namespace tarnwick

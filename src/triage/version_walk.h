// The walk of a version resource (VS_VERSIONINFO): the fixed file
// information, the string tables and the translations, as records.
//
// Every block is read inside its parent (the resource's bytes for the root).
// Blocks as real files have them are read as far as they can be, each fault
// recorded with its offset (from the start of the resource) and a reason:
//   - a length longer than the parent: read up to the parent's end;
//   - a length shorter than the block header: the block is skipped, and so
//     is the rest of the parent;
//   - a key without its terminating zero: the key as far as the block goes;
//   - a missing padding before a block or before the fixed information;
//   - a string key without a value;
//   - a text value whose length counts bytes instead of characters;
//   - VarFileInfo before StringFileInfo, and blocks of unknown keys.
// Nothing is read outside the resource's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;
constexpr uint64_t kFixedFileInfoSize = 52;

struct FixedFileInfo {
    uint64_t offset = 0;
    uint32_t signature = 0;
    uint32_t struc_version = 0;
    uint32_t file_version_ms = 0;
    uint32_t file_version_ls = 0;
    uint32_t product_version_ms = 0;
    uint32_t product_version_ls = 0;
    uint32_t file_flags_mask = 0;
    uint32_t file_flags = 0;
    uint32_t file_os = 0;
    uint32_t file_type = 0;
    uint32_t file_subtype = 0;
    uint32_t file_date_ms = 0;
    uint32_t file_date_ls = 0;
};

struct VersionString {
    uint64_t offset = 0;
    std::string key;
    std::optional<std::string> value;  // nothing for a key without a value
};

struct VersionStringTable {
    uint64_t offset = 0;
    std::string key;  // eight hexadecimal digits: language, then code page
    std::optional<uint16_t> language;
    std::optional<uint16_t> code_page;
    std::vector<VersionString> strings;
};

struct VersionTranslation {
    uint16_t language = 0;
    uint16_t code_page = 0;
};

struct VersionProblem {
    uint64_t offset = 0;  // from the start of the resource
    std::string reason;
};

struct VersionInfoRecord {
    std::string key;  // "VS_VERSION_INFO" in a well-formed block
    std::optional<FixedFileInfo> fixed;
    std::vector<VersionStringTable> tables;
    std::vector<VersionTranslation> translations;
    std::vector<VersionProblem> problems;
};

VersionInfoRecord WalkVersionInfo(std::string_view bytes);

}  // namespace tarnwick

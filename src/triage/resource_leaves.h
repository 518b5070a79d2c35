// The leaves of the resource tree (type / name / language / data entry) as a
// flat list, taken from the one tree walk (pe/resource_walk.h), and the texts
// the resource reports share: language and code page names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/json_writer.h"
#include "pe/pe_file_state.h"

namespace tarnwick {

// Resource type IDs the decoding reports look for.
constexpr uint16_t kRtCursor = 1;
constexpr uint16_t kRtIcon = 3;
constexpr uint16_t kRtString = 6;
constexpr uint16_t kRtGroupCursor = 12;
constexpr uint16_t kRtGroupIcon = 14;
constexpr uint16_t kRtVersion = 16;
constexpr uint16_t kRtManifest = 24;

// One level's key: an ID, or a name (converted to code page 936).
struct ResourceKey {
    bool named = false;
    uint16_t id = 0;
    std::string name;

    bool Is(uint16_t wanted) const { return !named && id == wanted; }
};

struct ResourceLeaf {
    ResourceKey type;
    ResourceKey name;
    ResourceKey language;
    uint32_t data_rva = 0;
    uint32_t data_size = 0;
    uint32_t code_page = 0;
    std::optional<uint64_t> data_foa;  // nothing when no section holds data_rva
};

// Every data entry of the tree in tree order (depth first, entries in table
// order); nothing when the file has no resource table. Throws ReportError
// when the root does not map to the file, OutsideFile as the walk does.
std::optional<std::vector<ResourceLeaf>> ResourceLeaves(const PeFileState& file);

// The leaves of one type, in tree order.
std::vector<ResourceLeaf> LeavesOfType(const std::vector<ResourceLeaf>& leaves, uint16_t type);

// A leaf's bytes, or nothing when they do not lie inside the file.
std::optional<std::string_view> LeafBytes(const PeFileState& file, const ResourceLeaf& leaf);

// What a resource's first bytes show it to be.
enum class ResourceCategory { kExecutable, kArchive, kImage, kDocument, kText };
struct ResourceMagic {
    std::string_view prefix;
    const char* type;  // "ZIP archive"
    ResourceCategory category;
};
// The first row of the magic table whose prefix `bytes` start with; nothing
// (a null pointer) when none does.
const ResourceMagic* DetectResourceType(std::string_view bytes);
// "executable", "archive", "image", "document" or "text".
const char* CategoryText(ResourceCategory category);

// Code-page-936 text of the UTF-16LE units in `bytes` (an odd last byte ignored).
std::string Utf16Text(std::string_view bytes);

// The names of a language ID ("English (United States)") and a code page
// ("Unicode (UTF-16LE)"); "Unknown" when the table has no row.
const char* LanguageName(uint16_t language);
const char* CodePageName(uint32_t code_page);

// "resource_type"/"resource_name" ("_id_hex"/"_id_dec" for IDs, text for names),
// "language_id_hex/_dec/_desc", "data_rva", "data_foa", "data_size" of a leaf.
void AddLeafPlace(JsonWriter& out, const ResourceLeaf& leaf);

// The reply of a report when the file has no resource table:
// {"<key>": {"reason": ..., "<count_key>": 0}, "message": "No valid resource table"}.
void AddNoResourceTable(JsonWriter& out, std::string_view key, std::string_view count_key);

}  // namespace tarnwick

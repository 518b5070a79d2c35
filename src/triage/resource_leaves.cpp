/*
 * Flattens the parsed resource tree into a list of leaves and writes the fields that tell where a
 * leaf sits. ResourceLeaves finds the table through the data directory, walks it and hands the
 * tree to Collect, which copies the keys met on the way down into each leaf. The other functions
 * work on those leaves, so the tree is not needed afterwards. Names pass through Utf16Text, so
 * keys hold code-page-936 text, and two tables turn language and code page numbers into readable
 * names.
 */
#include "triage/resource_leaves.h"

#include <iterator>
#include <span>

#include "frame/json_out.h"
#include "pe/resource_walk.h"
#include "platform/codepage.h"
#include "text/flag_texts.h"

namespace tarnwick {
namespace {

constexpr uint32_t kLanguageLevel = 3;

// Fills only the field that the named flag selects; the other keeps its default, so callers must
// look at the flag before reading id or name.
ResourceKey KeyOf(const ResourceEntry& entry) {
    ResourceKey key;
    key.named = entry.named;
    if (entry.named)
        key.name = Utf16Text(entry.name_units);
    else
        key.id = entry.id;
    return key;
}

// Depth first over the records; `path` holds the keys from the type level down.
void Collect(const PeFileState& file, const ResourceDirectory& directory, std::vector<ResourceKey>& path,
             std::vector<ResourceLeaf>& leaves) {
    for (const ResourceEntry& entry : directory.entries) {
        path.push_back(KeyOf(entry));
        // An entry marked as a child but holding none adds no leaf, and its siblings are still
        // visited.
        if (entry.content == ResourceEntry::Content::kChild && entry.child) {
            Collect(file, *entry.child, path, leaves);
        } else if (entry.content == ResourceEntry::Content::kData && directory.level == kLanguageLevel &&
                   path.size() == kLanguageLevel) {
            // Only data at the third level gets here, with path holding exactly type, name and
            // language. Data found higher up is passed over, since the indexes below need all
            // three keys.
            ResourceLeaf leaf;
            leaf.type = path[0];
            leaf.name = path[1];
            leaf.language = path[2];
            leaf.data_rva = entry.data_rva;
            leaf.data_size = entry.data_size;
            leaf.code_page = entry.code_page;
            leaf.data_foa = file.headers.RvaToOffset(entry.data_rva);
            leaves.push_back(std::move(leaf));
        }
        // Undoes the push above, so the next sibling starts from the parent's keys.
        path.pop_back();
    }
}

// The low ten bits of an ID are the primary language and the bits above them the variant: 0x0407
// and 0x0807 share 0x07, German, with variants 1 and 2. An unlisted variant comes out as "Unknown"
// even when its language has other rows.
constexpr ValueText kLanguages[] = {
    {0x0000, "Language Neutral"},
    {0x0401, "Arabic (Saudi Arabia)"},
    {0x0402, "Bulgarian"},
    {0x0403, "Catalan"},
    {0x0404, "Chinese (Traditional, Taiwan)"},
    {0x0405, "Czech"},
    {0x0406, "Danish"},
    {0x0407, "German (Germany)"},
    {0x0408, "Greek"},
    {0x0409, "English (United States)"},
    {0x040A, "Spanish (Traditional Sort)"},
    {0x040B, "Finnish"},
    {0x040C, "French (France)"},
    {0x040D, "Hebrew"},
    {0x040E, "Hungarian"},
    {0x040F, "Icelandic"},
    {0x0410, "Italian (Italy)"},
    {0x0411, "Japanese"},
    {0x0412, "Korean"},
    {0x0413, "Dutch (Netherlands)"},
    {0x0414, "Norwegian (Bokmal)"},
    {0x0415, "Polish"},
    {0x0416, "Portuguese (Brazil)"},
    {0x0418, "Romanian"},
    {0x0419, "Russian"},
    {0x041A, "Croatian"},
    {0x041B, "Slovak"},
    {0x041D, "Swedish"},
    {0x041E, "Thai"},
    {0x041F, "Turkish"},
    {0x0422, "Ukrainian"},
    {0x0424, "Slovenian"},
    {0x0425, "Estonian"},
    {0x0426, "Latvian"},
    {0x0427, "Lithuanian"},
    {0x042A, "Vietnamese"},
    {0x0800, "Language Neutral (System Default)"},
    {0x0804, "Chinese (Simplified, China)"},
    {0x0807, "German (Switzerland)"},
    {0x0809, "English (United Kingdom)"},
    {0x080A, "Spanish (Mexico)"},
    {0x0816, "Portuguese (Portugal)"},
    {0x0C0A, "Spanish (Modern Sort)"},
};

constexpr ValueText kCodePages[] = {
    {0, "7-bit ASCII (neutral)"},
    {437, "OEM United States"},
    {850, "OEM Multilingual Latin 1"},
    {932, "Japanese (Shift-JIS)"},
    {936, "Chinese Simplified (GB2312)"},
    {949, "Korean (Unified Hangul)"},
    {950, "Chinese Traditional (Big5)"},
    {1200, "Unicode (UTF-16LE)"},
    {1250, "Windows Latin 2 (Central Europe)"},
    {1251, "Windows Cyrillic"},
    {1252, "Windows Latin 1 (Multilingual)"},
    {1253, "Windows Greek"},
    {1254, "Windows Turkish"},
    {1255, "Windows Hebrew"},
    {1256, "Windows Arabic"},
    {1257, "Windows Baltic"},
    {1258, "Windows Vietnamese"},
    {65001, "Unicode (UTF-8)"},
};

// The stem "resource_type" gives "resource_type_name" for a named key and "resource_type_id" for
// an ID, to which AddHexDec adds its _hex and _dec endings.
void AddKey(JsonWriter& out, std::string_view stem, const ResourceKey& key) {
    if (key.named) {
        out.AddString(std::string(stem) + "_name", key.name);
    } else {
        out.AddHexDec(std::string(stem) + "_id", key.id);
    }
}

}  // namespace

std::optional<std::vector<ResourceLeaf>> ResourceLeaves(const PeFileState& file) {
    const DataDirectory dir = file.headers.Directory(kDirResource);
    // An absent table gives nothing, whereas a table whose address maps to no file offset is an
    // error and throws below.
    if (dir.VirtualAddress == 0 || dir.Size == 0) return std::nullopt;
    const auto root = file.headers.RvaToOffset(dir.VirtualAddress);
    if (!root)
        throw ReportError("The resource table root directory pointer is null, unable to parse the resource data");
    const ResourceDirectory tree = WalkResourceTree(file.reader(), *root);
    std::vector<ResourceLeaf> leaves;
    std::vector<ResourceKey> path;
    Collect(file, tree, path, leaves);
    return leaves;
}

// A type given by name is never chosen, whatever its text, because Is accepts only IDs.
std::vector<ResourceLeaf> LeavesOfType(const std::vector<ResourceLeaf>& leaves, uint16_t type) {
    std::vector<ResourceLeaf> chosen;
    for (const ResourceLeaf& leaf : leaves)
        if (leaf.type.Is(type)) chosen.push_back(leaf);
    return chosen;
}

std::optional<std::string_view> LeafBytes(const PeFileState& file, const ResourceLeaf& leaf) {
    if (!leaf.data_foa) return std::nullopt;
    // The view does not own the bytes, so it must not outlive the file state.
    return file.reader().TryBytes(*leaf.data_foa, leaf.data_size);
}

std::string Utf16Text(std::string_view bytes) {
    std::vector<uint16_t> units(bytes.size() / 2);
    // Low byte first: 2D 4E becomes 0x4E2D. The casts to uint8_t matter where char is signed,
    // since a low byte of 0x80 or more would otherwise extend its sign over the high byte.
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                         static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    return platform::Utf16ToCp936(units.data(), units.size());
}

const char* LanguageName(uint16_t language) { return LookupText(language, kLanguages, "Unknown"); }
const char* CodePageName(uint32_t code_page) { return LookupText(code_page, kCodePages, "Unknown"); }

void AddLeafPlace(JsonWriter& out, const ResourceLeaf& leaf) {
    AddKey(out, "resource_type", leaf.type);
    AddKey(out, "resource", leaf.name);
    if (leaf.language.named) {
        out.AddString("language_name", leaf.language.name);
    } else {
        out.AddHexDecDesc("language_id", leaf.language.id, LanguageName(leaf.language.id));
    }
    out.AddHexDec("data_rva", leaf.data_rva);
    out.AddHexDec("data_foa", ShownOffset(leaf.data_foa));
    out.AddHexDec("data_size", leaf.data_size);
}

void AddNoResourceTable(JsonWriter& out, std::string_view key, std::string_view count_key) {
    out.AddTableNotFound(key, "No valid resource table (resource table entry RVA or size 0 in data directory table)",
                         count_key, "No valid resource table");
}

}  // namespace tarnwick

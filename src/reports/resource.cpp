// Resource: the resource directory tree as nested JSON.
//
// The tree is walked from the root directory; offsets inside it are relative
// to the root. The walk is bounded three ways, so that a hostile tree gives a
// reply proportional to the file:
//   - a child directory that is already on the path from the root (a cycle)
//     is not entered again;
//   - no directory is entered below level kMaxLevel;
//   - all directories together report at most one entry per 8 bytes of the
//     file (overlapping or shared directories cannot multiply the reply).
// Such an entry keeps its keys and carries a "warning" in place of its
// "child_directory". Directory headers, entry tables, name records and data
// entries that run past the end of the file throw OutsideFile.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "pe/json_out.h"
#include "pe/section_lookup.h"
#include "platform/codepage.h"
#include "platform/cp936_texts.h"
#include "server/handler_frame.h"
#include "server/handlers.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build resource table response",
    "Unknown error, failed to parse resource table information",
};

constexpr uint32_t kMaxLevel = 32;
constexpr size_t kNameUnits = 260;  // name buffers, terminating zero included
constexpr uint32_t kChildBit = 0x80000000u;

constexpr const char* kTypeNames[17] = {
    nullptr,          "Mouse Pointer", "Bitmap",         "Icon",
    "Menu",           "Dialog Box",    "String Table",   "Font Directory",
    "Font",           "Accelerator",   "Unformatted Resource", "Message Table",
    "Mouse Pointer Group", "Plug and Play Resource", "Icon Group", "Reserved/Custom Type",
    "Version Information",
};

const char* LevelName(uint32_t level) {
    switch (level) {
        case 1: return "Type Directory";
        case 2: return "Name/ID Directory";
        case 3: return "Language Directory";
        default: return "Unknown Directory";
    }
}

// The "entry_id_desc" of an ID entry, or nullptr when the key is left out.
const char* IdDescription(uint32_t level, uint16_t id) {
    switch (level) {
        case 1: return id <= 16 ? kTypeNames[id] : "Unknown Type";
        case 2: return "Resource ID";
        case 3: return "Language ID";
        default: return "Unknown";
    }
}

// Cuts code-page-936 text to at most `limit` bytes without splitting a
// double-byte character.
std::string CutCp936(std::string text, size_t limit) {
    size_t keep = 0;
    while (keep < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[keep]);
        const size_t width = lead >= 0x81 && lead <= 0xFE ? 2 : 1;
        if (keep + width > limit) break;
        keep += width;
    }
    text.resize(std::min(keep, text.size()));
    return text;
}

struct DirectoryHeader {
    uint64_t foa = 0;
    uint16_t named = 0;
    uint16_t ids = 0;
    uint32_t total() const { return uint32_t{named} + ids; }
};

class ResourceWalk {
public:
    ResourceWalk(const PeFileState& file, uint64_t root)
        : file_(file), reader_(file.reader()), root_(root), entry_budget_(reader_.size() / 8) {}

    DirectoryHeader ReadHeader(uint64_t foa) const {
        reader_.Bytes(foa, 16, "resource directory");
        DirectoryHeader header;
        header.foa = foa;
        header.named = reader_.U16(foa + 12, "resource directory");
        header.ids = reader_.U16(foa + 14, "resource directory");
        reader_.Bytes(foa + 16, uint64_t{header.total()} * 8, "resource directory entries");
        return header;
    }

    // The directory object of `header` at `level` (owned by the caller).
    cJSON* Directory(const DirectoryHeader& header, uint32_t level) {
        entry_budget_ -= std::min<uint64_t>(entry_budget_, header.total());
        path_.push_back(header.foa);
        struct PopOnExit {
            std::vector<uint64_t>& path;
            ~PopOnExit() { path.pop_back(); }
        } pop{path_};
        JsonPtr dir(NewObject());
        AddString(dir.get(), "directory_type", LevelName(level));
        AddNumber(dir.get(), "level", level);
        AddHexDec(dir.get(), "dir_rva", FileOffsetToRva(file_, header.foa));
        AddHexDec(dir.get(), "dir_foa", header.foa);
        AddNumber(dir.get(), "named_entry_count", header.named);
        AddNumber(dir.get(), "id_entry_count", header.ids);
        AddNumber(dir.get(), "total_entry_count", header.total());
        JsonPtr entries(NewArray());
        for (uint32_t i = 0; i < header.total(); ++i) {
            try {
                JsonPtr entry(Entry(header.foa + 16 + uint64_t{i} * 8, i, level));
                Append(entries.get(), entry.release());
            } catch (const std::bad_alloc&) {
                // An entry that cannot be built is left out; the next keeps its own index.
            }
        }
        AddItem(dir.get(), "entries", entries.release());
        return dir.release();
    }

private:
    cJSON* Entry(uint64_t foa, uint32_t i, uint32_t level) {
        const uint32_t name = reader_.U32(foa, "resource directory entry");
        const uint32_t data = reader_.U32(foa + 4, "resource directory entry");
        JsonPtr entry(NewObject());
        cJSON* e = entry.get();
        AddNumber(e, "entry_index", i + 1);
        AddHexDec(e, "offset_to_dir_or_data", data & ~kChildBit);
        if (name & kChildBit) {
            AddString(e, "entry_type", "Named Entry");
            const uint64_t record = root_ + (name & ~kChildBit);
            const uint16_t length = reader_.U16(record, "resource name");
            const std::string_view units = reader_.Bytes(record + 2, uint64_t{length} * 2, "resource name");
            try {
                AddString(e, "entry_name", Name(units));
            } catch (const std::bad_alloc&) {
                // A name that cannot be stored is left out.
            }
            AddNumber(e, "name_length", length);
        } else {
            AddString(e, "entry_type", "ID Entry");
            const uint16_t id = static_cast<uint16_t>(name);
            AddHexDec(e, "entry_id", id);
            if (const char* desc = IdDescription(level, id)) AddString(e, "entry_id_desc", desc);
        }
        if (data & kChildBit) {
            AddString(e, "content_type", "Child Directory");
            Child(e, root_ + (data & ~kChildBit), level + 1);
        } else if (level == 3) {
            AddString(e, "content_type", "Resource Data");
            DataEntry(e, root_ + data);
        } else {
            AddString(e, "content_type", "Invalid Data Entry");
            AddString(e, "warning", "Data entry appears in non-language-level directory (does not comply with PE "
                                    "specification)");
        }
        return entry.release();
    }

    void Child(cJSON* e, uint64_t foa, uint32_t level) {
        if (std::find(path_.begin(), path_.end(), foa) != path_.end()) {
            AddString(e, "warning", "Child directory is already on the path from the root directory (cycle), not "
                                    "entered again");
            return;
        }
        if (level > kMaxLevel) {
            AddString(e, "warning", "Child directory lies deeper than level 32, not entered");
            return;
        }
        const DirectoryHeader header = ReadHeader(foa);
        if (header.total() > entry_budget_) {
            AddString(e, "warning", "Child directory not entered: the resource tree lists more entries than the "
                                    "file can hold");
            return;
        }
        try {
            AddItem(e, "child_directory", Directory(header, level));
        } catch (const std::bad_alloc&) {
            AddString(e, "warning", "Failed to parse child directory (null pointer or insufficient memory)");
        }
    }

    void DataEntry(cJSON* e, uint64_t foa) {
        reader_.Bytes(foa, 16, "resource data entry");
        const uint32_t rva = reader_.U32(foa, "resource data entry");
        AddHexDec(e, "data_rva", rva);
        AddHexDec(e, "data_foa", RvaToFileOffset(file_, rva));
        AddHexDec(e, "data_size", reader_.U32(foa + 4, "resource data entry"));
        AddHexDec(e, "code_page", reader_.U32(foa + 8, "resource data entry"));
        AddString(e, "code_page_desc", "Used for resource localization encoding (e.g., 936 corresponds to GB2312)");
    }

    // The name copied into a zeroed buffer of kNameUnits code units (cut to
    // kNameUnits - 1) and converted up to its first zero unit into at most
    // kNameUnits - 1 bytes of code page 936.
    static std::string Name(std::string_view bytes) {
        uint16_t buffer[kNameUnits] = {};
        const size_t count = std::min(bytes.size() / 2, kNameUnits - 1);
        for (size_t i = 0; i < count; ++i)
            buffer[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                              static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
        size_t length = 0;
        while (buffer[length] != 0) ++length;
        return CutCp936(platform::Utf16ToCp936(buffer, length), kNameUnits - 1);
    }

    const PeFileState& file_;
    const ByteReader reader_;
    const uint64_t root_;
    uint64_t entry_budget_;
    std::vector<uint64_t> path_;  // file offsets of the directories from the root down
};

}  // namespace

HandlerResult HandleResource(const Params&) {
    return FileReport(kTexts, [](cJSON* result, const PeFileState& file) {
        const DataDirectory dir = ReadDirectorySlot(file, kDirResource);
        if (dir.VirtualAddress == 0 || dir.Size == 0) {
            cJSON* info = AddObject(result, "resource_info");
            AddString(info, "reason",
                      "No valid resource table (resource table entry RVA or size 0 in data directory table)");
            AddString(result, "message", "No valid resource table");
            return;
        }
        const uint64_t root = RvaToFileOffset(file, dir.VirtualAddress);
        if (root == kNotFound)
            throw ReportError("The resource table root directory pointer is null, unable to parse the resource data");

        JsonPtr info(NewObject());
        cJSON* global = AddObject(info.get(), "resource_global_info");
        AddHexDec(global, "resource_dir_rva", dir.VirtualAddress);
        AddHexDec(global, "resource_dir_foa", root);
        AddHexDec(global, "resource_dir_size", dir.Size);
        AddHexDec(global, "root_dir_base", file.reader().AddressOf(root));
        AddString(global, "directory_structure_desc",
                  "Level 3 Directory: type directory " CP936_ARROW " name/id directory " CP936_ARROW
                  " language directory (resource data under language directory)");

        ResourceWalk walk(file, root);
        const DirectoryHeader header = walk.ReadHeader(root);
        try {
            AddItem(info.get(), "root_resource_directory", walk.Directory(header, 1));
        } catch (const std::bad_alloc&) {
            AddString(info.get(), "warning", "Resource table root parsing failed (null pointer or out of memory)");
        }
        AddString(result, "message", "The complete information of the resource table was successfully parsed");
        AddItem(result, "resource_info", info.release());
    });
}

}  // namespace tarnwick

// Interface "Resource": the resource directory tree as nested JSON, rendered
// from the records of the tree walk (pe/resource_walk.h). An entry whose
// child directory the walk did not enter carries a "warning" in place of its
// "child_directory".
#include <algorithm>
#include <string>
#include <vector>

#include "frame/json_out.h"
#include "pe/resource_walk.h"
#include "platform/codepage.h"
#include "text/cp936_texts.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build resource table response",
    "Unknown error, failed to parse resource table information",
};

constexpr size_t kNameUnits = 260;  // name buffers, terminating zero included

// The index is the numeric type ID. Slot 0 is nullptr on purpose: IdDescription passes it on and
// AddEntry then leaves the description key out.
constexpr const char* kTypeNames[17] = {
    nullptr,          "Mouse Pointer", "Bitmap",         "Icon",
    "Menu",           "Dialog Box",    "String Table",   "Font Directory",
    "Font",           "Accelerator",   "Unformatted Resource", "Message Table",
    "Mouse Pointer Group", "Plug and Play Resource", "Icon Group", "Reserved/Custom Type",
    "Version Information",
};

// Levels count from 1 at the root. A well-formed tree has three, but a file can nest deeper, and
// those directories get the default text.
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
        // 16 is the last index of the 17 names, so ID 17 and above take the fallback instead of
        // reading past the array. ID 0 returns nullptr.
        case 1: return id <= 16 ? kTypeNames[id] : "Unknown Type";
        case 2: return "Resource ID";
        case 3: return "Language ID";
        default: return "Unknown";
    }
}

// Cuts code-page-936 text to at most `limit` bytes without splitting a
// double-byte character.
std::string CutCp936(std::string text, size_t limit) {
    // Counts the bytes of the whole characters kept so far, so a cut can only fall between
    // characters. With limit 3, the bytes C4 E3 BA C3 keep 2: the second pair would reach 4.
    size_t keep = 0;
    while (keep < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[keep]);
        // A lead byte from 0x81 to 0xFE starts a two-byte character; its second byte is skipped
        // unread, because it may itself look like a lead byte or like ASCII.
        const size_t width = lead >= 0x81 && lead <= 0xFE ? 2 : 1;
        if (keep + width > limit) break;
        keep += width;
    }
    // A lone lead byte at the end counts as width 2 and pushes keep one past the size. Without the
    // minimum, resize would then append a zero byte.
    text.resize(std::min(keep, text.size()));
    return text;
}

// Called only for an entry that has no child object. The switch has no default, so a compiler can
// warn when a new reason is added without a text.
const char* SkippedText(ResourceEntry::Skipped skipped) {
    switch (skipped) {
        case ResourceEntry::Skipped::kCycle:
            return "Child directory is already on the path from the root directory (cycle), not entered again";
        case ResourceEntry::Skipped::kTooDeep: return "Child directory lies deeper than level 32, not entered";
        case ResourceEntry::Skipped::kOverBudget:
            return "Child directory not entered: the resource tree lists more entries than the file can hold";
        case ResourceEntry::Skipped::kNone: break;
    }
    return "";
}

// The name copied into a zeroed buffer of kNameUnits code units (cut to
// kNameUnits - 1) and converted up to its first zero unit into at most
// kNameUnits - 1 bytes of code page 936.
std::string Name(std::string_view bytes) {
    // The zero fill is what ends the scan for the length below: at most 259 units are copied, so
    // the last one stays zero.
    uint16_t buffer[kNameUnits] = {};
    // Halving the byte count drops an odd last byte: 7 bytes give 3 units.
    const size_t count = std::min(bytes.size() / 2, kNameUnits - 1);
    // Units are assembled low byte first, so 41 00 becomes 0x0041. The casts to uint8_t keep bytes
    // of 0x80 and above from being sign-extended into the other half.
    for (size_t i = 0; i < count; ++i)
        buffer[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                          static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    size_t length = 0;
    while (buffer[length] != 0) ++length;
    // The second cut is in bytes, as a unit can become two of them. 200 double-byte characters
    // convert to 400 bytes and are cut to 258, because a further pair would pass 259.
    return CutCp936(platform::Utf16ToCp936(buffer, length), kNameUnits - 1);
}

// Declared ahead because AddEntry and AddDirectory call each other. The recursion goes as deep as
// the tree the walk has built.
void AddDirectory(JsonWriter& out, const PeFileState& file, const ResourceDirectory& directory);

// One element of the open entry array.
void AddEntry(JsonWriter& out, const PeFileState& file, const ResourceEntry& entry, uint32_t level) {
    out.BeginObject();
    out.AddNumber("entry_index", entry.index);
    out.AddHexDec("offset_to_dir_or_data", entry.target);
    if (entry.named) {
        out.AddString("entry_type", "Named Entry");
        out.AddString("entry_name", Name(entry.name_units));
        // The length as the walk recorded it, not that of the text above, which Name may have
        // shortened.
        out.AddNumber("name_length", entry.name_length);
    } else {
        out.AddString("entry_type", "ID Entry");
        out.AddHexDec("entry_id", entry.id);
        // The level decides what the number means: ID 3 is an icon at level 1, a plain resource ID
        // at level 2 and a language ID at level 3.
        if (const char* desc = IdDescription(level, entry.id)) out.AddString("entry_id_desc", desc);
    }
    switch (entry.content) {
        case ResourceEntry::Content::kChild:
            out.AddString("content_type", "Child Directory");
            // A null child means that the walk did not enter the directory, and the reason it
            // recorded supplies the warning.
            if (entry.child) {
                out.BeginObject("child_directory");
                AddDirectory(out, file, *entry.child);
                out.EndObject();
            } else {
                out.AddString("warning", SkippedText(entry.skipped));
            }
            break;
        case ResourceEntry::Content::kData:
            out.AddString("content_type", "Resource Data");
            out.AddHexDec("data_rva", entry.data_rva);
            out.AddHexDec("data_foa", ShownOffset(file.headers.RvaToOffset(entry.data_rva)));
            out.AddHexDec("data_size", entry.data_size);
            out.AddHexDec("code_page", entry.code_page);
            out.AddString("code_page_desc",
                          "Used for resource localization encoding (e.g., 936 corresponds to GB2312)");
            break;
        // None of the data keys are written in this case, so a consumer must look at content_type
        // before expecting them.
        case ResourceEntry::Content::kMisplacedData:
            out.AddString("content_type", "Invalid Data Entry");
            out.AddString("warning", "Data entry appears in non-language-level directory (does not comply with PE "
                                     "specification)");
            break;
    }
    out.EndObject();
}

// The members of a directory object (the caller opens and closes it).
void AddDirectory(JsonWriter& out, const PeFileState& file, const ResourceDirectory& directory) {
    out.AddString("directory_type", LevelName(directory.level));
    out.AddNumber("level", directory.level);
    // The walk works in file offsets, so the RVA is derived back from the offset here.
    out.AddHexDec("dir_rva", ShownRva(file.headers.OffsetToRva(directory.foa)));
    out.AddHexDec("dir_foa", directory.foa);
    out.AddNumber("named_entry_count", directory.named);
    out.AddNumber("id_entry_count", directory.ids);
    out.AddNumber("total_entry_count", directory.total());
    out.BeginArray("entries");
    // Passes the level of the directory that holds the entry, not that of its child; IdDescription
    // depends on this.
    for (const ResourceEntry& entry : directory.entries) AddEntry(out, file, entry, directory.level);
    out.EndArray();
}

}  // namespace

HandlerResult HandleResource(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const DataDirectory dir = file.headers.Directory(kDirResource);
        // A file without resources is an ordinary result, not an error. Either field being 0 is
        // enough, and the return comes before any offset is converted or tree walked.
        if (dir.VirtualAddress == 0 || dir.Size == 0) {
            result.BeginObject("resource_info");
            result.AddString("reason",
                             "No valid resource table (resource table entry RVA or size 0 in data directory table)");
            result.EndObject();
            result.AddString("message", "No valid resource table");
            return;
        }
        const auto root = file.headers.RvaToOffset(dir.VirtualAddress);
        // Here the directory claims to exist but its RVA maps to no file offset, so the report
        // ends with an error instead of the "no table" reply above.
        if (!root)
            throw ReportError("The resource table root directory pointer is null, unable to parse the resource data");
        // The whole tree is walked before the first member is written, so an exception from the
        // walk leaves no half-built resource_info behind.
        const ResourceDirectory tree = WalkResourceTree(file.reader(), *root);

        result.AddString("message", "The complete information of the resource table was successfully parsed");
        result.BeginObject("resource_info");
        result.BeginObject("resource_global_info");
        result.AddHexDec("resource_dir_rva", dir.VirtualAddress);
        result.AddHexDec("resource_dir_foa", *root);
        result.AddHexDec("resource_dir_size", dir.Size);
        result.AddHexDec("root_dir_base", file.reader().AddressOf(*root));
        result.AddString("directory_structure_desc",
                         "Level 3 Directory: type directory " CP936_ARROW " name/id directory " CP936_ARROW
                         " language directory (resource data under language directory)");
        result.EndObject();
        result.BeginObject("root_resource_directory");
        // The root has no entry of its own, so its object is opened here, just as AddEntry does
        // for each child directory.
        AddDirectory(result, file, tree);
        result.EndObject();
        result.EndObject();
    });
}

}  // namespace tarnwick

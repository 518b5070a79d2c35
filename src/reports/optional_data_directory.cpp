// Interface "OptionalDataDirectory": the data directory table with names,
// addresses, file offsets and sizes.
#include "text/cp936_texts.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

// The order of the texts is fixed by position: file not opened, out of memory, any other failure.
// Swapping two of them still compiles but reports the wrong cause.
constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to build data directory response data",
                             "Unknown error, failed to parse data directory table information"};

// Both members point at string literals, so a row owns nothing and the tables can be constexpr.
struct DirectoryText {
    const char* name;
    const char* description;
};

// Position is the only link between a row and its directory: row i describes slot i of the table
// in the file. Inserting or reordering a row relabels every slot after it. The shown index is one
// higher, so "Import Table" in row 1 is reported with directory_index 2.
constexpr DirectoryText kStandardDirectories[] = {
    {"Export Table", "Contains exported functions and symbol information for calling by other modules"},
    {"Import Table",
     "Contains information about imported DLLs and functions, which needs to be resolved during loading"},
    {"Resource Table",
     "Contains index information of program resources (such as icons, strings, dialog boxes, etc.)"},
    {"Exception Table", "Contains exception handling-related structures for exception catching and handling"},
    {"Security Table", "Contains security information such as digital signatures for verifying file integrity"},
    {"Base Relocation Table",
     "Contains base address relocation information, used to correct when the module loading address is different "
     "from the default"},
    {"Debug Table", "Contains debugging information (such as debug symbol path, type, etc.)"},
    {"Architecture", "Copyright information string (usually in Unicode format)"},
    {"Global Pointer", "Global pointers (used for accessing global variables in certain architectures)"},
    {"TLS Table", "Thread Local Storage (TLS) information, used for thread-private data"},
    {"Load Configuration Table", "Load configuration information (such as security cookies, SEH verification, etc.)"},
    {"Bound Import Table", "Bound import table, pre-resolved imported function addresses to accelerate loading"},
    {"Import Address Table",
     "Import Address Table (IAT), which stores the memory addresses of actual imported functions"},
    {"Delay Import Descriptor", "Delay Import Descriptor, used for delayed loading of DLLs (loaded at runtime)"},
    {"COM Descriptor", "COM component description information (such as CLSID, interface information, etc.)"},
    {"Reserved", "Reserved and unused"},
};

// The entry count comes from the file and can exceed 16, so slots from index 16 on share this
// text.
constexpr DirectoryText kBeyondStandard = {
    "Unknown", "Beyond the range of standard data directory (index " CP936_GE " 16)"};

// Writes one element of the open array and closes it again. An empty slot still gets all its keys,
// so elements have the same shape whatever the file holds.
void AddDirectory(JsonWriter& out, const PeFileState& file, uint64_t image_base, uint32_t index,
                  const DataDirectory& entry) {
    // The bound follows the table's size: index 15 takes the last row, while index 16 falls
    // through to the shared text and never reads past the array.
    const DirectoryText& text = index < std::size(kStandardDirectories) ? kStandardDirectories[index] : kBeyondStandard;
    const uint64_t rva = entry.VirtualAddress;
    out.BeginObject();
    // Widened before the addition, so the step to a position counted from 1 cannot wrap in 32
    // bits.
    out.AddUnsigned("directory_index", uint64_t{index} + 1);
    out.AddString("standard_name", text.name);
    out.AddString("description", text.description);
    out.AddHexDecDesc("virtual_address_rva", rva, "Relative virtual address of the directory in memory");
    // An RVA of 0 marks an empty slot and shows address 0 rather than the bare image base. With
    // base 0x140000000, RVA 0x2000 gives 0x140002000.
    out.AddHexDecDesc("virtual_address_va", rva ? image_base + rva : 0,
                      "Absolute virtual address of the directory in memory (mirror base address+rva)");
    out.AddHexDecDesc("file_offset_foa", ShownOffset(file.headers.RvaToOffset(rva)),
                      "The actual offset address of the directory in the file (converted from RVA)");
    out.AddDecHex("size", entry.Size);
    out.AddString("size_desc", "Size of bytes occupied by the directory (0 means no actual data)");
    // True only says that both fields are non-zero; RVA 0x3000 with size 0 gives false. The text
    // in the next key is the same for either result.
    out.AddBool("is_valid", rva != 0 && entry.Size != 0);
    out.AddString("is_valid_desc", "Valid (RVA and size are not 0)");
    out.EndObject();
}

}  // namespace

HandlerResult HandleOptionalDataDirectory(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const OptionalHeader64 opt = file.headers.OptionalFields();
        // The count is signed: 0x80000000 and above count as negative, no entry.
        const int32_t count = static_cast<int32_t>(opt.NumberOfRvaAndSizes);
        // The whole table must lie in the file before any entry is written.
        const auto table = file.headers.DirectoryTable(count > 0 ? static_cast<uint32_t>(count) : 0);
        result.BeginObject("optional_data_directory_info");
        // The signed value is reported as it is: a header field of 0x80000000 appears as
        // -2147483648 beside an empty array.
        result.AddNumber("data_directory_count", count);
        result.AddString("data_directory_count_desc",
                         "Total number of data directory entries defined in PE optional header (usually 16)");
        result.BeginArray("data_directories");
        // Signed on both sides, so a negative count runs no iteration. The table was requested
        // with this same count, which keeps table[index] inside it.
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t index = static_cast<uint32_t>(i);
            AddDirectory(result, file, opt.ImageBase, index, table[index]);
        }
        result.EndArray();
        result.EndObject();
        // Written after the info object is closed, which makes it a sibling of that object and not
        // a member.
        result.AddString("message", "Data directory table information parsing succeeded");
    });
}

}  // namespace tarnwick

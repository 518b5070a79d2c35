// Interface "NtHead": the PE signature, the COFF file header and the PE32+
// optional header up to the data directory count, field by field.
#include <cstdio>
#include <optional>

#include "text/flag_texts.h"
#include "text/numbers.h"
#include "platform/file_info.h"
#include "frame/handler_frame.h"
#include "pe/pe_constants.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to build NT header response data",
                             "Unknown error, parsing NT header failed"};

// Matched by equality; a machine type not listed here gets the fallback text that AddFileHeader
// passes.
constexpr ValueText kMachineTexts[] = {
    {kMachineI386, "x86 (32bit)"},
    {kMachineArm, "ARM architecture"},
    {kMachineAmd64, "x64 (64bit)"},
};

// Several of these bits can be set at once, so each text ends with its own separator for
// JoinFlagTexts to string together.
constexpr FlagText kCharacteristicsTexts[] = {
    Bit(kFileRelocsStripped, "Remove relocation; "),
    Bit(kFileExecutableImage, "Executable file; "),
    Bit(kFileLineNumsStripped, "Remove line number; "),
    Bit(kFileLocalSymsStripped, "Remove local symbol; "),
    Bit(kFileDll, "DLL file; "),
};

// The subsystem is one value, not a set of bits, hence a ValueText table and LookupText.
constexpr ValueText kSubsystemTexts[] = {
    {kSubsystemNative, "Native system program"},
    {kSubsystemWindowsGui, "Windows GUI(Graphical interface)"},
    {kSubsystemWindowsCui, "Windows CUI(console)"},
};

// The SEH bit works the other way round from the two above it: when set, it says that a feature is
// not used.
constexpr FlagText kDllCharacteristicsTexts[] = {
    Bit(kDllDynamicBase, "support ASLR; "),
    Bit(kDllNxCompat, "support DEP; "),
    Bit(kDllNoSeh, "Not used SEH; "),
};

// The 24-character local date "Www Mmm dd hh:mm:ss yyyy".
std::string StampDate(uint32_t stamp) {
    // Indexed by tm_wday, which counts from Sunday as 0.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Indexed by tm_mon, where January is 0. Fixed English names keep the text independent of the
    // C locale.
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The result depends on the time zone of the machine, so the same file can show a different
    // date elsewhere.
    const auto tm = platform::LocalTime(stamp);
    // Covers a failed conversion and keeps both array reads below within their bounds.
    if (!tm || tm->tm_wday < 0 || tm->tm_wday > 6 || tm->tm_mon < 0 || tm->tm_mon > 11) return "Invalid timestamp";
    char text[64];
    // tm_year counts from 1900, so 124 is printed as 2024. snprintf cuts off text that would not
    // fit the buffer.
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", kDays[tm->tm_wday], kMonths[tm->tm_mon],
                  tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, tm->tm_year + 1900);
    return text;
}

// Writes two keys from one: version 6 and 1 under "image_version" gives "6.1", and
// image_version_desc gives "Major version.6.Minor version.1".
void AddVersion(JsonWriter& out, const std::string& key, uint16_t major, uint16_t minor) {
    out.AddString(key, std::to_string(major) + "." + std::to_string(minor));
    out.AddString(key + "_desc", "Major version." + FormatDec32(major) + ".Minor version." + FormatDec32(minor));
}

// The keys come out in the order written here, which differs from the field order of the COFF
// header.
void AddFileHeader(JsonWriter& out, const FileHeader& fh) {
    out.AddHexDecDesc("machine", fh.Machine, LookupText(fh.Machine, kMachineTexts, "Unknown platform"));
    out.AddHexDecDesc("section_count", fh.NumberOfSections, "Number of sections contained in PE file");
    out.AddHexDecDesc("timestamp", fh.TimeDateStamp, StampDate(fh.TimeDateStamp));
    // Bits outside the table have no text of their own, but the number beside the text still shows
    // them.
    out.AddHexDecDesc("characteristics", fh.Characteristics,
                  JoinFlagTexts(fh.Characteristics, kCharacteristicsTexts, "No special features"));
    out.AddHexDecDesc("size_of_optional_header", fh.SizeOfOptionalHeader, "Byte size of optional header");
    out.AddHexDecDesc("number_of_symbols", fh.NumberOfSymbols, "Number of symbols in the symbol table");
    out.AddHexDecDesc("pointer_to_symbol_table", fh.PointerToSymbolTable, "Offset of symbol table in file");
}

// Takes the 64-bit layout for both formats. BaseOfData comes separately because PE32+ has no such
// field.
void AddOptionalHeader(JsonWriter& out, const OptionalHeader64& opt, std::optional<uint32_t> base_of_data) {
    out.AddHexDec("entry_point_rva", opt.AddressOfEntryPoint);
    // With image base 0x140000000 and entry point RVA 0x1000 this is 0x140001000. An entry point
    // of 0 shows the image base itself.
    out.AddHexDec("entry_point_va", opt.ImageBase + opt.AddressOfEntryPoint);
    out.AddString("entry_point_desc", "Virtual address of entry point (VA=mirror base address+RVA)");
    out.AddHexDecDesc("image_base", opt.ImageBase, "Preferred base address to load into memory");
    out.AddHexDecDesc("size_of_image", opt.SizeOfImage, "Size of the entire image in memory (bytes)");
    out.AddHexDecDesc("base_of_code", opt.BaseOfCode, "Start relative virtual address of code segment");
    // Without a value the key is left out rather than shown as 0, so readers of the JSON must
    // treat it as optional.
    if (base_of_data)
        out.AddHexDecDesc("base_of_data", *base_of_data, "Start relative virtual address of data segment (PE32 only)");
    out.AddHexDecDesc("size_of_code", opt.SizeOfCode, "Total size of code snippet (bytes)");
    out.AddHexDecDesc("size_of_initialized_data", opt.SizeOfInitializedData,
                  "Size of initialized data segment (bytes)");
    out.AddHexDecDesc("size_of_uninitialized_data", opt.SizeOfUninitializedData,
                  "Size of uninitialized data segment (bytes)");
    out.AddHexDecDesc("section_alignment", opt.SectionAlignment, "Alignment granularity of blocks in memory (bytes)");
    out.AddHexDecDesc("file_alignment", opt.FileAlignment, "Alignment granularity of blocks in file (bytes)");
    out.AddHexDecDesc("subsystem", opt.Subsystem, LookupText(opt.Subsystem, kSubsystemTexts, "Unknown subsystem"));
    out.AddHexDecDesc("size_of_headers", opt.SizeOfHeaders, "Total size of DOS header+nt header+section table");
    out.AddHexDecDesc("check_sum", opt.CheckSum, "Used to verify file integrity (usually 0)");
    // Shown as stored in the header; nothing here is limited by it.
    out.AddHexDecDesc("number_of_rva_and_sizes", opt.NumberOfRvaAndSizes,
                  "Number of data catalog entries (typically 16)");
    out.AddHexDecDesc("major_linker_version", opt.MajorLinkerVersion, "Linker major version");
    out.AddHexDecDesc("minor_linker_version", opt.MinorLinkerVersion, "Linker minor version");

    out.BeginObject("version_info");
    AddVersion(out, "operating_system_version", opt.MajorOperatingSystemVersion, opt.MinorOperatingSystemVersion);
    AddVersion(out, "image_version", opt.MajorImageVersion, opt.MinorImageVersion);
    AddVersion(out, "subsystem_version", opt.MajorSubsystemVersion, opt.MinorSubsystemVersion);
    // Has to close before the next key, or win32_version_value would become a member of
    // version_info.
    out.EndObject();

    out.AddHexDecDesc("win32_version_value", opt.Win32VersionValue, "Normally 0 (reserved)");
    out.AddHexDecDesc("dll_characteristics", opt.DllCharacteristics,
                  JoinFlagTexts(opt.DllCharacteristics, kDllCharacteristicsTexts, "No special features"));

    out.BeginObject("stack_heap_info");
    out.AddHexDecDesc("stack_reserve_size", opt.SizeOfStackReserve, "Reserved size of process stack");
    out.AddHexDecDesc("stack_commit_size", opt.SizeOfStackCommit, "Initial commit size of process stack");
    out.AddHexDecDesc("heap_reserve_size", opt.SizeOfHeapReserve, "Reserved size of process heap");
    out.AddHexDecDesc("heap_commit_size", opt.SizeOfHeapCommit, "Initial commit size of process heap");
    out.EndObject();

    out.AddHexDecDesc("loader_flags", opt.LoaderFlags, "Obsolete (usually 0)");
}

}  // namespace

HandlerResult HandleNtHead(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& out, const PeFileState& file) {
        const uint32_t signature = file.headers.Signature();
        const FileHeader& fh = file.headers.File();
        // `opt` has one type whatever the file's format, so AddOptionalHeader needs no branch
        // except for BaseOfData.
        const OptionalHeader64 opt = file.headers.OptionalFields();

        out.BeginObject("nt_head_info");
        out.BeginObject("nt_signature");
        // A wrong signature is only described; the remaining headers are still reported.
        out.AddHexDecDesc("nt_signature", signature,
                          signature == kNtSignature ? "Valid PE signature(PE00)" : "Invalid PE signature");
        out.EndObject();
        out.BeginObject("image_file_header");
        AddFileHeader(out, fh);
        out.EndObject();
        out.BeginObject("image_optional_header");
        AddOptionalHeader(out, opt, file.headers.BaseOfData());
        out.EndObject();
        out.EndObject();
        // Both enclosing objects are closed by now, so the message sits beside nt_head_info, not
        // inside it.
        out.AddString("message", "NT Header parsing succeeded");
    });
}

}  // namespace tarnwick

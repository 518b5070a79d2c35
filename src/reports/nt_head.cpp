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

constexpr ValueText kMachineTexts[] = {
    {kMachineI386, "x86 (32bit)"},
    {kMachineArm, "ARM architecture"},
    {kMachineAmd64, "x64 (64bit)"},
};

constexpr FlagText kCharacteristicsTexts[] = {
    Bit(kFileRelocsStripped, "Remove relocation; "),
    Bit(kFileExecutableImage, "Executable file; "),
    Bit(kFileLineNumsStripped, "Remove line number; "),
    Bit(kFileLocalSymsStripped, "Remove local symbol; "),
    Bit(kFileDll, "DLL file; "),
};

constexpr ValueText kSubsystemTexts[] = {
    {kSubsystemNative, "Native system program"},
    {kSubsystemWindowsGui, "Windows GUI(Graphical interface)"},
    {kSubsystemWindowsCui, "Windows CUI(console)"},
};

constexpr FlagText kDllCharacteristicsTexts[] = {
    Bit(kDllDynamicBase, "support ASLR; "),
    Bit(kDllNxCompat, "support DEP; "),
    Bit(kDllNoSeh, "Not used SEH; "),
};

// The 24-character local date "Www Mmm dd hh:mm:ss yyyy".
std::string StampDate(uint32_t stamp) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto tm = platform::LocalTime(stamp);
    if (!tm || tm->tm_wday < 0 || tm->tm_wday > 6 || tm->tm_mon < 0 || tm->tm_mon > 11) return "Invalid timestamp";
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", kDays[tm->tm_wday], kMonths[tm->tm_mon],
                  tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, tm->tm_year + 1900);
    return text;
}

void AddVersion(cJSON* out, const std::string& key, uint16_t major, uint16_t minor) {
    AddString(out, key.c_str(), std::to_string(major) + "." + std::to_string(minor));
    AddString(out, (key + "_desc").c_str(),
              "Major version." + FormatDec32(major) + ".Minor version." + FormatDec32(minor));
}

void AddFileHeader(cJSON* out, const FileHeader& fh) {
    AddHexDecDesc(out, "machine", fh.Machine, LookupText(fh.Machine, kMachineTexts, "Unknown platform"));
    AddHexDecDesc(out, "section_count", fh.NumberOfSections, "Number of sections contained in PE file");
    AddHexDecDesc(out, "timestamp", fh.TimeDateStamp, StampDate(fh.TimeDateStamp));
    AddHexDecDesc(out, "characteristics", fh.Characteristics,
                  JoinFlagTexts(fh.Characteristics, kCharacteristicsTexts, "No special features"));
    AddHexDecDesc(out, "size_of_optional_header", fh.SizeOfOptionalHeader, "Byte size of optional header");
    AddHexDecDesc(out, "number_of_symbols", fh.NumberOfSymbols, "Number of symbols in the symbol table");
    AddHexDecDesc(out, "pointer_to_symbol_table", fh.PointerToSymbolTable, "Offset of symbol table in file");
}

void AddOptionalHeader(cJSON* out, const OptionalHeader64& opt, std::optional<uint32_t> base_of_data) {
    AddHexDec(out, "entry_point_rva", opt.AddressOfEntryPoint);
    AddHexDec(out, "entry_point_va", opt.ImageBase + opt.AddressOfEntryPoint);
    AddString(out, "entry_point_desc", "Virtual address of entry point (VA=mirror base address+RVA)");
    AddHexDecDesc(out, "image_base", opt.ImageBase, "Preferred base address to load into memory");
    AddHexDecDesc(out, "size_of_image", opt.SizeOfImage, "Size of the entire image in memory (bytes)");
    AddHexDecDesc(out, "base_of_code", opt.BaseOfCode, "Start relative virtual address of code segment");
    if (base_of_data)
        AddHexDecDesc(out, "base_of_data", *base_of_data, "Start relative virtual address of data segment (PE32 only)");
    AddHexDecDesc(out, "size_of_code", opt.SizeOfCode, "Total size of code snippet (bytes)");
    AddHexDecDesc(out, "size_of_initialized_data", opt.SizeOfInitializedData,
                  "Size of initialized data segment (bytes)");
    AddHexDecDesc(out, "size_of_uninitialized_data", opt.SizeOfUninitializedData,
                  "Size of uninitialized data segment (bytes)");
    AddHexDecDesc(out, "section_alignment", opt.SectionAlignment, "Alignment granularity of blocks in memory (bytes)");
    AddHexDecDesc(out, "file_alignment", opt.FileAlignment, "Alignment granularity of blocks in file (bytes)");
    AddHexDecDesc(out, "subsystem", opt.Subsystem, LookupText(opt.Subsystem, kSubsystemTexts, "Unknown subsystem"));
    AddHexDecDesc(out, "size_of_headers", opt.SizeOfHeaders, "Total size of DOS header+nt header+section table");
    AddHexDecDesc(out, "check_sum", opt.CheckSum, "Used to verify file integrity (usually 0)");
    AddHexDecDesc(out, "number_of_rva_and_sizes", opt.NumberOfRvaAndSizes,
                  "Number of data catalog entries (typically 16)");
    AddHexDecDesc(out, "major_linker_version", opt.MajorLinkerVersion, "Linker major version");
    AddHexDecDesc(out, "minor_linker_version", opt.MinorLinkerVersion, "Linker minor version");

    cJSON* versions = AddObject(out, "version_info");
    AddVersion(versions, "operating_system_version", opt.MajorOperatingSystemVersion,
               opt.MinorOperatingSystemVersion);
    AddVersion(versions, "image_version", opt.MajorImageVersion, opt.MinorImageVersion);
    AddVersion(versions, "subsystem_version", opt.MajorSubsystemVersion, opt.MinorSubsystemVersion);

    AddHexDecDesc(out, "win32_version_value", opt.Win32VersionValue, "Normally 0 (reserved)");
    AddHexDecDesc(out, "dll_characteristics", opt.DllCharacteristics,
                  JoinFlagTexts(opt.DllCharacteristics, kDllCharacteristicsTexts, "No special features"));

    cJSON* stack_heap = AddObject(out, "stack_heap_info");
    AddHexDecDesc(stack_heap, "stack_reserve_size", opt.SizeOfStackReserve, "Reserved size of process stack");
    AddHexDecDesc(stack_heap, "stack_commit_size", opt.SizeOfStackCommit, "Initial commit size of process stack");
    AddHexDecDesc(stack_heap, "heap_reserve_size", opt.SizeOfHeapReserve, "Reserved size of process heap");
    AddHexDecDesc(stack_heap, "heap_commit_size", opt.SizeOfHeapCommit, "Initial commit size of process heap");

    AddHexDecDesc(out, "loader_flags", opt.LoaderFlags, "Obsolete (usually 0)");
}

}  // namespace

HandlerResult HandleNtHead(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](cJSON* result, const PeFileState& file) {
        const uint32_t signature = file.headers.Signature();
        const FileHeader& fh = file.headers.File();
        const OptionalHeader64 opt = file.headers.OptionalFields();

        cJSON* info = AddObject(result, "nt_head_info");
        cJSON* sig = AddObject(info, "nt_signature");
        AddHexDecDesc(sig, "nt_signature", signature,
                      signature == kNtSignature ? "Valid PE signature(PE00)" : "Invalid PE signature");
        AddFileHeader(AddObject(info, "image_file_header"), fh);
        AddOptionalHeader(AddObject(info, "image_optional_header"), opt, file.headers.BaseOfData());
        AddString(result, "message", "NT Header parsing succeeded");
    });
}

}  // namespace tarnwick

// Interface "FileBasicInfo": a one-page summary of the opened file: the file
// on disk, its signatures and machine, and the most-asked optional header
// values.
#include <cstdio>

#include "pe/flag_texts.h"
#include "platform/cp936_texts.h"
#include "platform/file_info.h"
#include "server/handler_frame.h"
#include "server/handlers.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts{"The PE file has not been opened. Please call Open first",
                             "Memory allocation failed, unable to build response data",
                             "Unknown error, unable to build response data"};

constexpr FlagText kAttributeTexts[] = {
    Bit(platform::kAttributeReadOnly, "read-only; "),
    Bit(platform::kAttributeHidden, "hide; "),
    Bit(platform::kAttributeSystem, "system; "),
    Bit(platform::kAttributeArchive, "file; "),
};

constexpr ValueText kMachineTexts[] = {
    {0x14C, "x86 (32bit)"},
    {0x1C0, "Arm architecture"},
    {0x8664, "x64 (64bit)"},
};

constexpr FlagText kCharacteristicsTexts[] = {
    Bit(0x2, "Executable; "),
    Bit(0x2000, "DLL File; "),
    Bit(0x1000, "System files; "),
    Bit(0x200, "Remove debug information; "),
};

constexpr ValueText kSubsystemTexts[] = {
    {1, "Native (System kernel mode)"},
    {2, "Windows GUI (Graphical interface)"},
    {3, "Windows CUI (Console Application )"},
};

constexpr FlagText kDllCharacteristicsTexts[] = {
    Bit(0x40, "ASLR support; "),
    Bit(0x100, "DEP support; "),
    Bit(0x400, "Not used SEH; "),
};

// "YYYY-MM-DD hh:mm:ss" in local time, or `failed`.
std::string LocalDate(int64_t seconds, const char* failed) {
    const auto tm = platform::LocalTime(seconds);
    if (!tm) return failed;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm->tm_year + 1900, tm->tm_mon + 1,
                  tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    return text;
}

void AddFileFacts(cJSON* out, const PeFileState& file) {
    AddString(out, "file_path", file.filePath);
    AddUnsigned(out, "file_size_bytes", file.fileSize);
    AddNumber(out, "file_size_kb", static_cast<double>(file.fileSize) / 1024.0);
    AddNumber(out, "file_size_mb", static_cast<double>(file.fileSize) / 1048576.0);
    AddString(out, "file_attributes",
              JoinFlagTexts(platform::QueryFileAttributes(file.filePath), kAttributeTexts, "normal"));
    const auto times = platform::QueryFileTimes(file.filePath);
    AddString(out, "create_time", times ? LocalDate(times->creation, "Get failed") : "Get failed");
    AddString(out, "modify_time", times ? LocalDate(times->last_write, "Get failed") : "Get failed");
    const uint64_t base = file.reader().AddressOf(0);
    AddHex(out, "map_base_address", base);
    AddUnsigned(out, "map_base_address_dec", base);
}

void AddIdentifiers(cJSON* out, const PeFileState& file) {
    const DosHeader dos = ReadDosHeader(file);
    const uint32_t signature = file.reader().U32(static_cast<uint64_t>(file.ntHeadersOffset), "NT signature");
    const FileHeader header = ReadFileHeader(file);
    AddHexDecDesc(out, "dos_signature", dos.e_magic,
                  dos.e_magic == kDosMagic ? "Valid DOS signature (MZ)" : "Invalid DOS signature");
    AddHex(out, "pe_header_offset_hex", static_cast<uint32_t>(dos.e_lfanew));
    AddNumber(out, "pe_header_offset_dec", dos.e_lfanew);
    AddHexDecDesc(out, "nt_signature", signature,
                  signature == kNtSignature ? "Valid PE signature (pe00)" : "Invalid PE signature");
    AddHexDecDesc(out, "machine_type", header.Machine, LookupText(header.Machine, kMachineTexts, "Unknown schema"));
    AddUnsigned(out, "section_count", header.NumberOfSections);
    AddHexDecDesc(out, "nt_timestamp", header.TimeDateStamp, LocalDate(header.TimeDateStamp, "Invalid timestamp"));
    AddHexDecDesc(out, "nt_characteristics", header.Characteristics,
                  JoinFlagTexts(header.Characteristics, kCharacteristicsTexts, "No special features"));
}

void AddOptionalValues(cJSON* out, const PeFileState& file) {
    // Each field read alone: the report needs nothing after SizeOfHeapCommit.
    AddHexDec(out, "entry_point_rva", TARNWICK_OPTIONAL_FIELD(file, AddressOfEntryPoint));
    AddHexDec(out, "image_base", TARNWICK_OPTIONAL_FIELD(file, ImageBase));
    AddHexDec(out, "image_size", TARNWICK_OPTIONAL_FIELD(file, SizeOfImage));
    AddHexDec(out, "section_alignment", TARNWICK_OPTIONAL_FIELD(file, SectionAlignment));
    AddHexDec(out, "file_alignment", TARNWICK_OPTIONAL_FIELD(file, FileAlignment));
    const uint16_t subsystem = TARNWICK_OPTIONAL_FIELD(file, Subsystem);
    AddHexDecDesc(out, "subsystem", subsystem, LookupText(subsystem, kSubsystemTexts, CP936_UNKNOWN_SUBSYSTEM));
    const uint16_t dll_characteristics = TARNWICK_OPTIONAL_FIELD(file, DllCharacteristics);
    AddHexDecDesc(out, "dll_characteristics", dll_characteristics,
                  JoinFlagTexts(dll_characteristics, kDllCharacteristicsTexts, "No special features"));
    AddHexDec(out, "stack_reserve_size", TARNWICK_OPTIONAL_FIELD(file, SizeOfStackReserve));
    AddHexDec(out, "stack_commit_size", TARNWICK_OPTIONAL_FIELD(file, SizeOfStackCommit));
    AddHexDec(out, "heap_reserve_size", TARNWICK_OPTIONAL_FIELD(file, SizeOfHeapReserve));
    AddHexDec(out, "heap_commit_size", TARNWICK_OPTIONAL_FIELD(file, SizeOfHeapCommit));
}

}  // namespace

HandlerResult HandleFileBasicInfo(const Params&) {
    return FileReport(kTexts, [](cJSON* result, const PeFileState& file) {
        AddFileFacts(AddObject(result, "file_basic_info"), file);
        AddIdentifiers(AddObject(result, "pe_identifier"), file);
        AddOptionalValues(AddObject(result, "optional_header_info"), file);
        AddString(result, "message", "PE File basic information parsing succeeded");
    });
}

}  // namespace tarnwick

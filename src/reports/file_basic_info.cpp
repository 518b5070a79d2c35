// Interface "FileBasicInfo": a one-page summary of the opened file: the file
// on disk, its signatures and machine, and the most-asked optional header
// values.
#include "text/flag_texts.h"
#include "text/time_stamp.h"
#include "text/cp936_texts.h"
#include "platform/file_info.h"
#include "frame/handler_frame.h"
#include "pe/pe_constants.h"

namespace tarnwick {
namespace {

// Builds a three-part summary of the opened file: facts about the file on disk, the signatures and
// file header, and selected optional header values. The handler opens and closes each JSON object,
// and one helper per object fills in the fields. Numeric codes and flag words are turned into text
// through the constant tables, mostly next to the raw number, so a value without a text can still
// be read.
constexpr ReportTexts kTexts{"The PE file has not been opened. Please call Open first",
                             "Memory allocation failed, unable to build response data",
                             "Unknown error, unable to build response data"};

// The "; " separator is part of each text, so a new row needs it too. The same holds for the other
// flag tables below.
constexpr FlagText kAttributeTexts[] = {
    Bit(platform::kAttributeReadOnly, "read-only; "),
    Bit(platform::kAttributeHidden, "hide; "),
    Bit(platform::kAttributeSystem, "system; "),
    Bit(platform::kAttributeArchive, "file; "),
};

// Rows are compared as whole values, unlike the bit tables, because a machine code is a single
// number and not a set of flags.
constexpr ValueText kMachineTexts[] = {
    {kMachineI386, "x86 (32bit)"},
    {kMachineArm, "Arm architecture"},
    {kMachineAmd64, "x64 (64bit)"},
};

constexpr FlagText kCharacteristicsTexts[] = {
    Bit(kFileExecutableImage, "Executable; "),
    Bit(kFileDll, "DLL File; "),
    Bit(kFileSystem, "System files; "),
    Bit(kFileDebugStripped, "Remove debug information; "),
};

constexpr ValueText kSubsystemTexts[] = {
    {kSubsystemNative, "Native (System kernel mode)"},
    {kSubsystemWindowsGui, "Windows GUI (Graphical interface)"},
    {kSubsystemWindowsCui, "Windows CUI (Console Application )"},
};

constexpr FlagText kDllCharacteristicsTexts[] = {
    Bit(kDllDynamicBase, "ASLR support; "),
    Bit(kDllNxCompat, "DEP support; "),
    Bit(kDllNoSeh, "Not used SEH; "),
};

// The size comes from the opened file's state, but attributes and times are queried by path when
// the report is built. They can thus reflect a change made on disk after the file was opened.
void AddFileFacts(JsonWriter& out, const PeFileState& file) {
    out.AddString("file_path", file.filePath);
    out.AddUnsigned("file_size_bytes", file.fileSize);
    // The division is done in floating point to keep the fraction: 1536 bytes become 1.5 KB. The
    // MB divisor is 1024 * 1024, so 1572864 bytes become 1.5 MB.
    out.AddNumber("file_size_kb", static_cast<double>(file.fileSize) / 1024.0);
    out.AddNumber("file_size_mb", static_cast<double>(file.fileSize) / 1048576.0);
    out.AddString("file_attributes",
              JoinFlagTexts(platform::QueryFileAttributes(file.filePath), kAttributeTexts, "normal"));
    const auto times = platform::QueryFileTimes(file.filePath);
    // A time can be absent for two reasons: the query gave nothing, or the stamp could not be
    // formatted. Both end as an empty optional and so as "Get failed", and one time can fail
    // without the other.
    const auto creation = times ? FormatLocalStamp(times->creation) : std::nullopt;
    const auto last_write = times ? FormatLocalStamp(times->last_write) : std::nullopt;
    out.AddString("create_time", creation.value_or("Get failed"));
    out.AddString("modify_time", last_write.value_or("Get failed"));
    // The address the reader gives for file offset 0. It is written twice, as hexadecimal text and
    // as a plain number.
    const uint64_t base = file.reader().AddressOf(0);
    out.AddHex("map_base_address", base);
    out.AddUnsigned("map_base_address_dec", base);
}

void AddIdentifiers(JsonWriter& out, const PeFileState& file) {
    const DosHeader& dos = file.headers.Dos();
    const uint32_t signature = file.headers.Signature();
    const FileHeader& header = file.headers.File();
    // A wrong signature does not stop the report: the value found is written with a text that says
    // it is invalid. The NT signature below is treated the same way.
    out.AddHexDecDesc("dos_signature", dos.e_magic,
                  dos.e_magic == kDosMagic ? "Valid DOS signature (MZ)" : "Invalid DOS signature");
    // The two fields treat a negative offset differently. For -16 the cast passes 4294967280 to
    // the hexadecimal field, while the decimal field keeps -16.
    out.AddHex("pe_header_offset_hex", static_cast<uint32_t>(dos.e_lfanew));
    out.AddNumber("pe_header_offset_dec", dos.e_lfanew);
    out.AddHexDecDesc("nt_signature", signature,
                  signature == kNtSignature ? "Valid PE signature (pe00)" : "Invalid PE signature");
    out.AddHexDecDesc("machine_type", header.Machine, LookupText(header.Machine, kMachineTexts, "Unknown schema"));
    out.AddUnsigned("section_count", header.NumberOfSections);
    out.AddHexDecDesc("nt_timestamp", header.TimeDateStamp, FormatLocalStamp(header.TimeDateStamp).value_or("Invalid timestamp"));
    out.AddHexDecDesc("nt_characteristics", header.Characteristics,
                  JoinFlagTexts(header.Characteristics, kCharacteristicsTexts, "No special features"));
}

void AddOptionalValues(JsonWriter& out, const PeFileState& file) {
    // Each field read alone: the report needs nothing after SizeOfHeapCommit.
    const PeHeaders& h = file.headers;
    out.AddHexDec("entry_point_rva", TARNWICK_OPTIONAL_FIELD(h, AddressOfEntryPoint));
    // ImageBase and the four stack and heap sizes are 32 bits wide in PE32 and 64 bits in PE32+,
    // so none of them should be held in a 32-bit variable on the way to the writer.
    out.AddHexDec("image_base", TARNWICK_OPTIONAL_FIELD(h, ImageBase));
    out.AddHexDec("image_size", TARNWICK_OPTIONAL_FIELD(h, SizeOfImage));
    out.AddHexDec("section_alignment", TARNWICK_OPTIONAL_FIELD(h, SectionAlignment));
    out.AddHexDec("file_alignment", TARNWICK_OPTIONAL_FIELD(h, FileAlignment));
    // Read once into a local because both the number and its text need it, as with
    // dll_characteristics below.
    const uint16_t subsystem = TARNWICK_OPTIONAL_FIELD(h, Subsystem);
    out.AddHexDecDesc("subsystem", subsystem, LookupText(subsystem, kSubsystemTexts, CP936_UNKNOWN_SUBSYSTEM));
    const uint16_t dll_characteristics = TARNWICK_OPTIONAL_FIELD(h, DllCharacteristics);
    out.AddHexDecDesc("dll_characteristics", dll_characteristics,
                  JoinFlagTexts(dll_characteristics, kDllCharacteristicsTexts, "No special features"));
    out.AddHexDec("stack_reserve_size", TARNWICK_OPTIONAL_FIELD(h, SizeOfStackReserve));
    out.AddHexDec("stack_commit_size", TARNWICK_OPTIONAL_FIELD(h, SizeOfStackCommit));
    out.AddHexDec("heap_reserve_size", TARNWICK_OPTIONAL_FIELD(h, SizeOfHeapReserve));
    out.AddHexDec("heap_commit_size", TARNWICK_OPTIONAL_FIELD(h, SizeOfHeapCommit));
}

}  // namespace

// The helpers add fields only, so each must run between its own BeginObject and EndObject. The
// message goes outside the three objects, at the level that holds them.
HandlerResult HandleFileBasicInfo(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& out, const PeFileState& file) {
        out.BeginObject("file_basic_info");
        AddFileFacts(out, file);
        out.EndObject();
        out.BeginObject("pe_identifier");
        AddIdentifiers(out, file);
        out.EndObject();
        out.BeginObject("optional_header_info");
        AddOptionalValues(out, file);
        out.EndObject();
        out.AddString("message", "PE File basic information parsing succeeded");
    });
}

}  // namespace tarnwick

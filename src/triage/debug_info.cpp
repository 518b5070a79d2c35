// Interface "DebugInfo": every entry of the debug directory, with the
// program database (PDB) reference of CodeView "RSDS" and "NB10" records.
#include <cstdio>
#include <string>

#include "text/flag_texts.h"
#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build debug directory response",
    "Unknown error, failed to parse the debug directory",
};

struct DebugDirectoryEntry {
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t Type;
    uint32_t SizeOfData;
    uint32_t AddressOfRawData;
    uint32_t PointerToRawData;
};
static_assert(sizeof(DebugDirectoryEntry) == 28);

constexpr uint32_t kDebugTypeCodeView = 2;

constexpr ValueText kDebugTypeTexts[] = {
    {0, "UNKNOWN"},        {1, "COFF"},          {2, "CODEVIEW"},
    {3, "FPO"},            {4, "MISC"},          {5, "EXCEPTION"},
    {6, "FIXUP"},          {7, "OMAP_TO_SRC"},   {8, "OMAP_FROM_SRC"},
    {9, "BORLAND"},        {10, "RESERVED10"},   {11, "CLSID"},
    {12, "VC_FEATURE"},    {13, "POGO"},         {14, "ILTCG"},
    {15, "MPX"},           {16, "REPRO"},        {17, "EMBEDDED_PORTABLE_PDB"},
    {18, "SPGO"},          {19, "PDBCHECKSUM"},  {20, "EX_DLLCHARACTERISTICS"},
};

// CodeView records: "RSDS" (GUID, age, path) and "NB10" (offset, signature, age, path).
constexpr uint32_t kRsdsSignature = 0x53445352;
constexpr uint32_t kNb10Signature = 0x3031424E;
constexpr uint64_t kRsdsPathOffset = 24;
constexpr uint64_t kNb10PathOffset = 16;

// The GUID as Windows writes it: XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, upper case.
std::string GuidText(std::string_view bytes) {
    auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(bytes[i])); };
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24, byte(4) | byte(5) << 8,
                  byte(6) | byte(7) << 8, byte(8), byte(9), byte(10), byte(11), byte(12), byte(13), byte(14),
                  byte(15));
    return text;
}

uint32_t U32At(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t k = 0; k < 4; ++k) value |= uint32_t{static_cast<uint8_t>(bytes[at + k])} << (8 * k);
    return value;
}

// The path stored from `at` to its terminating zero, or to the end of the record.
std::string_view PathIn(std::string_view record, size_t at) {
    const std::string_view rest = record.substr(at);
    return rest.substr(0, rest.find('\0'));
}

// The CodeView record's keys. The record is the entry's SizeOfData bytes
// from its file offset; a record shorter than its fixed part gets a reason.
void AddCodeView(JsonWriter& entry, std::string_view record) {
    if (record.size() < 4) {
        entry.AddString("record_reason", "The CodeView record is shorter than its signature");
        return;
    }
    const uint32_t signature = U32At(record, 0);
    if (signature == kRsdsSignature && record.size() >= kRsdsPathOffset) {
        entry.AddString("codeview_signature", "RSDS");
        entry.AddString("pdb_guid", GuidText(record.substr(4, 16)));
        entry.AddHexDec("pdb_age", U32At(record, 20));
        entry.AddString("pdb_path", PathIn(record, kRsdsPathOffset));
    } else if (signature == kNb10Signature && record.size() >= kNb10PathOffset) {
        entry.AddString("codeview_signature", "NB10");
        entry.AddHexDec("pdb_signature", U32At(record, 8));
        entry.AddHexDec("pdb_age", U32At(record, 12));
        entry.AddString("pdb_path", PathIn(record, kNb10PathOffset));
    } else {
        entry.AddString("codeview_signature", record.substr(0, 4));
        entry.AddString("record_reason", "Unknown or truncated CodeView record");
    }
}

// One element of "entries"; the caller opens and closes its object.
void AddEntryMembers(JsonWriter& entry, const PeFileState& file, uint64_t index, const DebugDirectoryEntry& d) {
    entry.AddUnsigned("entry_index", index + 1);
    entry.AddHexDec("characteristics", d.Characteristics);
    entry.AddHexDec("timestamp", d.TimeDateStamp);
    entry.AddUnsigned("major_version", d.MajorVersion);
    entry.AddUnsigned("minor_version", d.MinorVersion);
    entry.AddHexDecDesc("type", d.Type, LookupText(d.Type, kDebugTypeTexts, "Unknown debug type"));
    entry.AddHexDec("size_of_data", d.SizeOfData);
    entry.AddHexDec("address_of_raw_data_rva", d.AddressOfRawData);
    entry.AddHexDec("pointer_to_raw_data_foa", d.PointerToRawData);
    if (d.Type != kDebugTypeCodeView) return;
    const std::optional<std::string_view> record = file.reader().TryBytes(d.PointerToRawData, d.SizeOfData);
    if (!record || d.PointerToRawData == 0) {
        entry.AddString("record_reason", "The debug data lies outside the file");
        return;
    }
    AddCodeView(entry, *record);
}

}  // namespace

HandlerResult HandleDebugInfo(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const LocatedDirectory directory = LocateDirectory(file, kDirDebug);
        if (!directory.present)
            return result.AddTableNotFound("debug_info",
                                           "Debug directory not found (absent or RVA 0 in the data directory table)",
                                           "entry_count", "Debug directory not found");
        if (!directory.offset)
            throw ReportError("The debug directory RVA lies in no section, unable to read the debug directory");
        const auto table = file.reader().Array<DebugDirectoryEntry>(
            *directory.offset, directory.size / sizeof(DebugDirectoryEntry), "debug directory");
        const uint64_t count = table.size();

        result.AddString("message", "Debug directory parsed successfully");
        result.BeginObject("debug_info");
        AddDirectoryPlace(result, "debug_dir", directory);
        result.AddUnsigned("entry_count", count);
        result.BeginArray("entries");
        for (uint64_t i = 0; i < count; ++i) {
            result.BeginObject();
            AddEntryMembers(result, file, i, table[i]);
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick

// Interface "DebugInfo": every entry of the debug directory, with the
// program database (PDB) reference of CodeView "RSDS" and "NB10" records.
#include <array>
#include <cstdio>
#include <string>

#include "text/flag_texts.h"
#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "pe/debug_walk.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build debug directory response",
    "Unknown error, failed to parse the debug directory",
};

// Searched by value through LookupText; a type not listed here is still reported, with the
// fallback text given at the call.
constexpr ValueText kDebugTypeTexts[] = {
    {0, "UNKNOWN"},        {1, "COFF"},          {2, "CODEVIEW"},
    {3, "FPO"},            {4, "MISC"},          {5, "EXCEPTION"},
    {6, "FIXUP"},          {7, "OMAP_TO_SRC"},   {8, "OMAP_FROM_SRC"},
    {9, "BORLAND"},        {10, "RESERVED10"},   {11, "CLSID"},
    {12, "VC_FEATURE"},    {13, "POGO"},         {14, "ILTCG"},
    {15, "MPX"},           {16, "REPRO"},        {17, "EMBEDDED_PORTABLE_PDB"},
    {18, "SPGO"},          {19, "PDBCHECKSUM"},  {20, "EX_DLLCHARACTERISTICS"},
};

// The GUID as Windows writes it: XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, upper case.
std::string GuidText(const std::array<uint8_t, 16>& bytes) {
    // Widens each byte to unsigned before it is shifted. A plain uint8_t would promote to signed
    // int, where a top byte of 0x80 or more shifted by 24 reaches the sign bit, and %X expects an
    // unsigned argument.
    auto byte = [&](size_t i) { return static_cast<unsigned>(bytes[i]); };
    // 32 hex digits, 4 hyphens and the terminating null make 37.
    char text[37];
    // The first three groups are stored as little-endian integers, so their bytes are put together
    // in reverse; the last eight bytes are printed in stored order. Bytes 78 56 34 12 at the start
    // therefore print as 12345678.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24, byte(4) | byte(5) << 8,
                  byte(6) | byte(7) << 8, byte(8), byte(9), byte(10), byte(11), byte(12), byte(13), byte(14),
                  byte(15));
    return text;
}

// The CodeView record's keys; a record that cannot be read gets a reason.
void AddCodeView(JsonWriter& entry, const CodeViewRecord& record) {
    // The kind decides which fields of the record are used, so each case writes just the keys that
    // belong to it. The switch has no default, which lets a compiler warn when a new kind is added
    // without a case here.
    switch (record.kind) {
        case CodeViewKind::kOutsideFile:
            entry.AddString("record_reason", "The debug data lies outside the file");
            return;
        case CodeViewKind::kTooShort:
            entry.AddString("record_reason", "The CodeView record is shorter than its signature");
            return;
        case CodeViewKind::kRsds:
            entry.AddString("codeview_signature", "RSDS");
            entry.AddString("pdb_guid", GuidText(record.guid));
            entry.AddHexDec("pdb_age", record.age);
            entry.AddString("pdb_path", record.path);
            return;
        // This form is identified by a 32-bit signature where RSDS carries a GUID, so it has
        // pdb_signature in place of pdb_guid; age and path are common to both.
        case CodeViewKind::kNb10:
            entry.AddString("codeview_signature", "NB10");
            entry.AddHexDec("pdb_signature", record.pdb_signature);
            entry.AddHexDec("pdb_age", record.age);
            entry.AddString("pdb_path", record.path);
            return;
        // The signature that was found is still shown, so that a reader can tell what kind of
        // record it was, next to the reason why nothing more is given.
        case CodeViewKind::kOther:
            entry.AddString("codeview_signature", record.signature);
            entry.AddString("record_reason", "Unknown or truncated CodeView record");
            return;
    }
}

// One element of "entries"; the caller opens and closes its object.
void AddEntryMembers(JsonWriter& entry, const PeFileState& file, uint64_t index, const DebugDirectoryEntry& d) {
    // The index counts from 0 in the table and from 1 in the reply.
    entry.AddUnsigned("entry_index", index + 1);
    entry.AddHexDec("characteristics", d.Characteristics);
    entry.AddHexDec("timestamp", d.TimeDateStamp);
    entry.AddUnsigned("major_version", d.MajorVersion);
    entry.AddUnsigned("minor_version", d.MinorVersion);
    entry.AddHexDecDesc("type", d.Type, LookupText(d.Type, kDebugTypeTexts, "Unknown debug type"));
    entry.AddHexDec("size_of_data", d.SizeOfData);
    entry.AddHexDec("address_of_raw_data_rva", d.AddressOfRawData);
    entry.AddHexDec("pointer_to_raw_data_foa", d.PointerToRawData);
    // Only CodeView entries have their data read; for the other types the reply ends with the
    // directory fields above. The record is located from the entry itself, so a bad one yields a
    // reason inside this entry and the remaining entries are still listed.
    if (d.Type == kDebugTypeCodeView) AddCodeView(entry, ReadCodeView(file.reader(), d));
}

}  // namespace

HandlerResult HandleDebugInfo(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        // The lookup has three outcomes that must be told apart in this order: no directory, which
        // is an ordinary reply with a count of zero; a directory whose RVA maps to no file offset,
        // which is an error; and a directory that can be read. The offset may be dereferenced only
        // after both checks.
        const LocatedDirectory directory = LocateDirectory(file, kDirDebug);
        if (!directory.present)
            return result.AddTableNotFound("debug_info",
                                           "Debug directory not found (absent or RVA 0 in the data directory table)",
                                           "entry_count", "Debug directory not found");
        if (!directory.offset)
            throw ReportError("The debug directory RVA lies in no section, unable to read the debug directory");
        // The entries are fetched before anything is written, because entry_count precedes the
        // array in the reply.
        const auto table = DebugEntries(file.reader(), *directory.offset, directory.size);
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

// Interface "Section": every section table entry with its characteristics
// spelled out.
#include "text/flag_texts.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

// Given in the same order as in the other reports: not opened, out of memory, unknown error.
constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to build section response data",
                             "Unknown error, failed to parse section information"};

// Only sizes the reservation; a section with longer text is still written in full.
constexpr size_t kSectionTextBytes = 1300;  // the JSON text of one section, about
// These four bits hold one number, not four flags, so they have to be compared as a whole.
constexpr uint32_t kAlignMask = 0x00F00000;  // the alignment field, bits 20 to 23

// Bit rows stand for one flag each, while alignment rows pair the mask with the value the masked
// field must equal. 0x00300000 is value 3 and means 4 bytes; testing single bits would also match
// the rows for values 1 and 2.
constexpr FlagText kCharacteristicsTexts[] = {
    Bit(0x00000020, "Code section; "),
    Bit(0x00000040, "Initialized data; "),
    Bit(0x00000080, "Uninitialized data; "),
    Bit(0x20000000, "Executable; "),
    Bit(0x40000000, "readable; "),
    Bit(0x80000000, "Writable; "),
    Bit(0x01000000, "Relocation overflow; "),
    {kAlignMask, 1u << 20, "1 byte alignment; "},
    {kAlignMask, 2u << 20, "2 byte alignment; "},
    {kAlignMask, 3u << 20, "4 byte alignment; "},
    {kAlignMask, 4u << 20, "8 byte alignment; "},
    {kAlignMask, 5u << 20, "16 byte alignment; "},
    {kAlignMask, 6u << 20, "32 byte alignment; "},
    {kAlignMask, 7u << 20, "64 byte alignment; "},
};

// Writes one element of the open array. Fields are shown as the header states them, and no offset
// or size is compared with the file here.
void AddSection(JsonWriter& out, uint32_t index, const SectionHeader& s) {
    out.BeginObject();
    out.AddUnsigned("section_index", index);
    // The name field in a section header is 8 bytes and has no terminating zero when full, so it
    // must not be read as a C string.
    out.AddString("section_name", SectionName(s));
    out.AddHexDecDesc("virtual_address_rva", s.VirtualAddress, "Relative virtual address of the section in memory");
    out.AddHexDecDesc("virtual_size", s.VirtualSize, "Total size of the section in memory (bytes)");
    out.AddHexDecDesc("raw_data_offset_foa", s.PointerToRawData, "Actual offset of the section in the file");
    out.AddHexDecDesc("raw_data_size", s.SizeOfRawData, "Storage size of the section in the file (bytes)");
    out.AddHexDecDesc("relocation_offset_foa", s.PointerToRelocations,
                      "Offset of section relocation information in the file (0 means none)");
    out.AddUnsigned("relocation_count", s.NumberOfRelocations);
    out.AddString("relocation_count_desc", "The number of relocation items contained in the section (0 means none)");
    out.AddHexDecDesc("linenumber_offset_foa", s.PointerToLinenumbers,
                      "Offset of section line number information in the file (0 means none)");
    out.AddUnsigned("linenumber_count", s.NumberOfLinenumbers);
    out.AddString("linenumber_count_desc", "Number of line number items contained in the section (0 means none)");
    // The number and its text come from the same field: 0x60000020 matches the code, executable
    // and readable rows.
    out.AddHexDecDesc("characteristics", s.Characteristics,
                      JoinFlagTexts(s.Characteristics, kCharacteristicsTexts, "No special properties"));
    out.EndObject();
}

}  // namespace

// The lambda holds the context by reference for the cancellation check, so it must not outlive
// this call.
HandlerResult HandleSection(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [&context](JsonWriter& result, const PeFileState& file) {
        const std::span<const SectionHeader> sections = file.headers.SectionTable();  // the whole table or OutsideFile
        // Reserving once avoids repeated growth: 10 sections ask for 13,000 bytes. The PE header
        // stores the count in 16 bits, so the product stays below 86 million.
        result.Reserve(sections.size() * kSectionTextBytes);
        result.BeginObject("section_info");
        result.AddUnsigned("section_count", sections.size());
        result.AddString("section_count_desc", "PE Total number of sections contained in the file");
        result.BeginArray("sections");
        for (size_t i = 0; i < sections.size(); ++i) {
            // Checked before each section, so a cancelled request stops between elements and not
            // in the middle of one.
            context.StopIfCancelled();
            // Positions are shown from 1, and the 16-bit section count makes the narrowing to 32
            // bits lossless.
            AddSection(result, static_cast<uint32_t>(i + 1), sections[i]);
        }
        result.EndArray();
        result.EndObject();
        result.AddString("message", "Section information parsing succeeded");
    });
}

}  // namespace tarnwick

/*
 * Builds small PE files with PeBuilder, asks the server for their Section report and compares it
 * with expected JSON. The helpers assemble that JSON from pieces: T writes one value with its
 * description, and Info wraps the finished entries into a full result. The first tests compare the
 * whole report, so the order of its members counts as well. The later ones look at a single value,
 * the description of the flags or the name.
 */
#include <gtest/gtest.h>

#include "support/header_reports.h"
#include "support/pe_builder.h"

using namespace tarnwick::test;

namespace {

// Writes the three members that belong to one value. T("virtual_size", "0x00000010", "16", ...)
// gives virtual_size_hex as a string, virtual_size_dec as a bare number and virtual_size_desc. It
// adds no braces and no comma at the end; the caller supplies both.
std::string T(const std::string& stem, const std::string& hex, const std::string& dec, const std::string& desc) {
    return "\"" + stem + "_hex\":\"" + hex + "\",\"" + stem + "_dec\":" + dec + ",\"" + stem + "_desc\":\"" + desc +
           "\"";
}

// Begins with a comma and ends with the brace that closes the object opened in Info, so it is
// valid only as the tail of that text.
const std::string kMessage = ",\"message\":\"Section information parsing succeeded\"}";

// Takes the entries already joined by commas. An empty string gives "sections":[], the form
// expected for a file without sections.
std::string Info(const std::string& count, const std::string& sections) {
    return "{\"section_info\":{\"section_count\":" + count +
           ",\"section_count_desc\":\"PE Total number of sections contained in the file\",\"sections\":[" + sections +
           "]}" + kMessage;
}

}  // namespace

TEST(Section, ListsEveryEntryInTableOrder) {
    PeBuilder pe;
    // The numbers are, in order, the address in memory, the size in memory, the offset in the
    // file, the size in the file and the flags, as the expected entry below shows. All differ, so
    // two mixed-up fields would be noticed.
    pe.AddSection(".text", 0x1000, 0x1234, 0x400, 0x1400, 0x60000020);
    pe.AddSection("longname", 0x3000, 0x10, 0x1800, 0x200, 0xC0000040);  // 8 characters, no terminator
    // Set on the second entry only; the first keeps zeros and so covers the "0 means none" case.
    pe.sections[1].PointerToRelocations = 0x2000;
    pe.sections[1].NumberOfRelocations = 3;
    pe.sections[1].PointerToLinenumbers = 0x2100;
    // The largest value of this 16-bit field. Read as a signed number it would come out as -1.
    pe.sections[1].NumberOfLinenumbers = 65535;
    const std::string first =
        "{\"section_index\":1,\"section_name\":\".text\"," +
        T("virtual_address_rva", "0x00001000", "4096", "Relative virtual address of the section in memory") + "," +
        T("virtual_size", "0x00001234", "4660", "Total size of the section in memory (bytes)") + "," +
        T("raw_data_offset_foa", "0x00000400", "1024", "Actual offset of the section in the file") + "," +
        T("raw_data_size", "0x00001400", "5120", "Storage size of the section in the file (bytes)") + "," +
        T("relocation_offset_foa", "0x00000000", "0",
          "Offset of section relocation information in the file (0 means none)") +
        ",\"relocation_count\":0,\"relocation_count_desc\":\"The number of relocation items contained in the section "
        "(0 means none)\"," +
        T("linenumber_offset_foa", "0x00000000", "0",
          "Offset of section line number information in the file (0 means none)") +
        ",\"linenumber_count\":0,\"linenumber_count_desc\":\"Number of line number items contained in the section (0 "
        "means none)\"," +
        T("characteristics", "0x60000020", "1610612768", "Code section; Executable; readable; ") + "}";
    // The flags 0xC0000040 are above the signed 32-bit range, so the decimal 3221225536 also shows
    // that the value is treated as unsigned.
    const std::string second =
        "{\"section_index\":2,\"section_name\":\"longname\"," +
        T("virtual_address_rva", "0x00003000", "12288", "Relative virtual address of the section in memory") + "," +
        T("virtual_size", "0x00000010", "16", "Total size of the section in memory (bytes)") + "," +
        T("raw_data_offset_foa", "0x00001800", "6144", "Actual offset of the section in the file") + "," +
        T("raw_data_size", "0x00000200", "512", "Storage size of the section in the file (bytes)") + "," +
        T("relocation_offset_foa", "0x00002000", "8192",
          "Offset of section relocation information in the file (0 means none)") +
        ",\"relocation_count\":3,\"relocation_count_desc\":\"The number of relocation items contained in the section "
        "(0 means none)\"," +
        T("linenumber_offset_foa", "0x00002100", "8448",
          "Offset of section line number information in the file (0 means none)") +
        ",\"linenumber_count\":65535,\"linenumber_count_desc\":\"Number of line number items contained in the "
        "section (0 means none)\"," +
        T("characteristics", "0xc0000040", "3221225536", "Initialized data; readable; Writable; ") + "}";
    EXPECT_EQ(ReportOf(WriteTempFile(pe.Build()), "Section"), Envelope("success", Info("2", first + "," + second)));
}

TEST(Section, NoSectionsGiveAnEmptyList) {
    PeBuilder pe;
    // A file without sections is a success with a count of 0, not an error.
    EXPECT_EQ(ReportOf(WriteTempFile(pe.Build()), "Section"), Envelope("success", Info("0", "")));
}

TEST(Section, CharacteristicsTexts) {
    // The alignment is a number in bits 20 to 23, not a set of flags: 0x00300000 means 4 bytes,
    // not 1 and 2 together. With 0xFFFFFFFF that number is 15, which has no text, so the flags are
    // listed without an alignment. The fallback text appears only when nothing else was written,
    // and it has no trailing "; ".
    struct Case {
        uint32_t characteristics;
        const char* text;
    } cases[] = {
        {0x00500020, "Code section; 16 byte alignment; "},
        {0x00000080, "Uninitialized data; "},
        {0x01100000, "Relocation overflow; 1 byte alignment; "},
        {0x00200000, "2 byte alignment; "},
        {0x00300000, "4 byte alignment; "},
        {0x00400000, "8 byte alignment; "},
        {0x00600000, "32 byte alignment; "},
        {0x00700000, "64 byte alignment; "},
        {0x00800000, "No special properties"},  // 128-byte alignment and above are not named
        {0x00F00000, "No special properties"},
        {0xFFFFFFFF, "Code section; Initialized data; Uninitialized data; Executable; readable; Writable; "
                     "Relocation overflow; "},
        {0, "No special properties"},
    };
    for (const Case& c : cases) {
        // A new builder for each case keeps the file at one section, so the report holds just one
        // characteristics_desc to find.
        PeBuilder pe;
        pe.AddSection(".x", 0x1000, 0x10, 0x400, 0x200, c.characteristics);
        EXPECT_EQ(ValueOf(ReportOf(WriteTempFile(pe.Build()), "Section"), "characteristics_desc"), c.text)
            << std::hex << c.characteristics;
    }
}

TEST(Section, NameBytesGoOutUnchanged) {
    PeBuilder pe;
    // The hex escape ends at the dot. A hex digit right after \xEB would be taken as part of it.
    pe.AddSection("\xB4\xFA\xC2\xEB.x", 0x1000, 0x10, 0x400, 0x200, 0x60000020);  // not ASCII, not UTF-8
    const std::string body = ReportOf(WriteTempFile(pe.Build()), "Section");
    // The name is compared as raw bytes in the reply, because such a body isn't valid UTF-8 and
    // can't be counted on to pass a JSON parser.
    EXPECT_NE(body.find("\"section_name\":\"\xB4\xFA\xC2\xEB.x\","), std::string::npos) << body;
}

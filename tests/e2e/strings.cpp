// Strings over fixtures built byte by byte, compared with a plain reference
// scan written here: one character at a time, each encoding and each UTF-16
// alignment on its own, sections looked up one by one in table order.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "support/command.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

constexpr uint64_t kImageBase = 0x140000000;

// Tab counts as text, while newline, carriage return and 0x7F end a run. The server must use the
// same set for the two scans to agree.
bool Printable(uint8_t b) { return b == '\t' || (b >= 0x20 && b <= 0x7E); }

// Eight digits is a minimum, not a limit: 0x1000 prints as 0x00001000, but kImageBase + 0x1000
// prints as 0x140001000.
std::string Hex8(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

// One line per string: "offset encoding length section rva text".
std::string Line(uint64_t offset, const std::string& encoding, uint64_t length, const std::string& section,
                 const std::string& rva, const std::string& text) {
    std::ostringstream line;
    line << Hex8(offset) << ' ' << encoding << ' ' << length << ' ' << section << ' ' << rva << ' ' << text;
    return line.str();
}

// Collects ASCII runs in one pass and UTF-16 runs in two more, sorts them by offset, then assigns
// sections. The lines have the same format as those of ServerScan, so the two lists compare
// directly, order included.
std::vector<std::string> ReferenceScan(const PeBuilder& pe, const Bytes& bytes, size_t min_length) {
    struct Run {
        uint64_t offset;
        bool utf16;
        std::string text;
    };
    std::vector<Run> runs;
    std::string text;
    // The loop goes one step past the last byte; that step acts as a separator, so a run touching
    // the end of the file is still recorded.
    for (size_t i = 0; i <= bytes.size(); ++i) {
        if (i < bytes.size() && Printable(bytes[i])) {
            text += static_cast<char>(bytes[i]);
            continue;
        }
        // Here i is the first byte after the run: "abcde" at 0x400 ends with i at 0x405, and 0x405
        // - 5 gives its start. Shorter runs are dropped, but the text is cleared either way.
        if (text.size() >= min_length) runs.push_back({i - text.size(), false, text});
        text.clear();
    }
    // Even and odd offsets are scanned apart, so UTF-16 text starting at 0x621 is found just like
    // text starting at 0x480.
    for (size_t parity = 0; parity < 2; ++parity) {
        text.clear();
        for (size_t i = parity; i <= bytes.size(); i += 2) {
            // A pair needs both its bytes inside the file. A lone last byte, or the step at the
            // very end, falls through and closes the current run.
            if (i + 1 < bytes.size() && Printable(bytes[i]) && bytes[i + 1] == 0) {
                text += static_cast<char>(bytes[i]);
                continue;
            }
            // Each character took two bytes, so the start lies twice the text length back, while
            // the reported length counts characters.
            if (text.size() >= min_length) runs.push_back({i - 2 * text.size(), true, text});
            text.clear();
        }
    }
    // At equal offsets the ASCII run comes first, which fixes the order the server is held to.
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return a.offset != b.offset ? a.offset < b.offset : !a.utf16 && b.utf16;
    });
    std::vector<std::string> lines;
    for (const Run& run : runs) {
        std::string section = "Not in any section";
        std::string rva = "-";
        for (const SectionHeader& s : pe.sections) {
            // The range is half open, so offset 0x600 belongs to .rdata and not to .text. The sum
            // is made in 64 bits because a 32-bit one could wrap.
            if (s.PointerToRawData <= run.offset && run.offset < uint64_t{s.PointerToRawData} + s.SizeOfRawData) {
                // A section name that uses all 8 bytes has no terminating zero, so its length is
                // bounded here.
                section = std::string(s.Name, strnlen(s.Name, 8));
                // For example, offset 0x621 in .rdata gives 0x621 - 0x600 + 0x2000 = 0x2021.
                rva = Hex8(run.offset - s.PointerToRawData + s.VirtualAddress);
                break;
            }
        }
        lines.push_back(Line(run.offset, run.utf16 ? "utf16" : "ascii", run.text.size(), section, rva, run.text));
    }
    return lines;
}

// Turns the reply into reference lines and checks on the way that the decimal and hex forms of
// each address agree. If `body` is given it receives the raw reply, so a caller can examine the
// same response further.
std::vector<std::string> ServerScan(const std::vector<std::string>& params, std::string* body = nullptr) {
    const HttpResponse r = Call("Strings", params);
    if (body) *body = r.body;
    std::vector<std::string> lines;
    cJSON* json = cJSON_Parse(r.body.c_str());
    // The cJSON getters accept null, so an error reply yields an empty list rather than a crash.
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "result"), "strings_info");
    const cJSON* s;
    cJSON_ArrayForEach(s, cJSON_GetObjectItemCaseSensitive(info, "strings")) {
        auto text = [&](const char* key) {
            const cJSON* item = cJSON_GetObjectItemCaseSensitive(s, key);
            // The dash is also what ReferenceScan writes for a string outside the sections, so an
            // absent rva_hex compares equal to it.
            return cJSON_IsString(item) ? std::string(item->valuestring) : std::string("-");
        };
        auto number = [&](const char* key) {
            return static_cast<uint64_t>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(s, key)));
        };
        const std::string rva = text("rva_hex");
        if (rva != "-") {
            EXPECT_EQ(number("rva_dec"), std::stoull(rva, nullptr, 16));
            EXPECT_EQ(text("va_hex"), Hex8(kImageBase + number("rva_dec")));
        }
        EXPECT_EQ(text("foa_hex"), Hex8(number("foa_dec")));
        lines.push_back(Line(number("foa_dec"), text("encoding"), number("length"), text("section_name"), rva, text("text")));
    }
    cJSON_Delete(json);
    return lines;
}

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Writes each character as a little-endian pair with a zero high byte, the form the reference scan
// recognises.
Bytes Utf16(const std::string& text) {
    Bytes bytes;
    for (const char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

// Two sections whose raw data touch at 0x600, then 0x200 bytes of overlay.
PeBuilder TwoSections() {
    PeBuilder pe;
    pe.optional.ImageBase = kImageBase;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".rdata", 0x2000, 0x200, 0x600, 0x200, 0x40000040);
    // The sections end at 0x800, so this size is what adds the overlay.
    pe.file_size = 0xA00;
    return pe;
}

}  // namespace

TEST(Strings, FixturesMatchAReferenceScan) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, Bytes>> patches;
        std::vector<std::string> params;
        // This is the minimum given to the reference scan and must agree with `params`; with no
        // parameters the server is expected to use 5.
        size_t min_length;
        bool overlapping = false;  // a third section whose raw data overlaps .rdata's and reaches the overlay
    } cases[] = {
        {"at the minimum and one shorter, non-printable separators",
         {{0x400, Ascii("abcde\x01wxyz\xFFhello world\x7F")}, {0x480, Utf16("UTF16")}, {0x490, Utf16("utf6")}},
         {},
         5},
        {"across the section boundary and at odd offsets",
         {{0x5F9, Ascii("boundary-crossing")}, {0x621, Utf16("odd offset")}, {0x700, Ascii("abcd")},
          {0x704, Utf16("EFGHIJ")}},
         {},
         5},
        {"at the end of the file, ASCII and UTF-16",
         {{0x9F0, Utf16("ends")}, {0x9F8, Ascii("tail end")}},
         {"0x3"},
         3},
        {"tabs inside runs, at their ends and alone; other control bytes split",
         {{0x400, Ascii("\tname\tsize\tflags\t\x01%s:\t%d\n\x0b\t\t\t\t\t\x0c")}, {0x480, Utf16("key\tvalue")},
          {0x4A0, Utf16("\t\t\t\t\t")}},
         {},
         5},
        {"longest minimum length",
         {{0x400, Bytes(1024, 'A')}, {0x801, Bytes(1023, 'B')}},
         {"1024"},
         1024},
        {"overlapping raw data: the first section in table order holds the offset",
         {{0x710, Ascii("in both, first wins")}, {0x810, Ascii("only in the third")}, {0x950, Ascii("overlay")}},
         {},
         5,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeBuilder pe = TwoSections();
        // The raw data at 0x700-0x8FF overlaps .rdata up to 0x7FF. Offset 0x710 therefore resolves
        // to .rdata, 0x810 to .late, and 0x950 to no section.
        if (c.overlapping) pe.AddSection(".late", 0x3000, 0x200, 0x700, 0x200, 0x40000040);
        for (const auto& [offset, bytes] : c.patches) pe.Patch(offset, bytes);
        // The server's file and the reference scan both use this one build, so they see identical
        // bytes.
        const Bytes bytes = pe.Build();
        OpenOnShared(WriteTempFile(bytes));
        const std::vector<std::string> expected = ReferenceScan(pe, bytes, c.min_length);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(ServerScan(c.params), expected);
    }
}

// GNU strings over the same file (single-byte text, every byte scanned): the
// same runs at the same offsets, tabs counted as part of them.
TEST(Strings, AsciiRunsMatchGnuStrings) {
    if (RunCommand("command -v strings").status != 0) GTEST_SKIP() << "GNU strings missing";
    PeBuilder pe = TwoSections();
    pe.Patch(0x400, Ascii("%s\t%u\t%08x\n\x01col1\tcol2\tcol3\x02\t\ttab"));
    pe.Patch(0x5F0, Ascii("Format:\t%-20s\t%d\r\nnext line")).Patch(0x700, Utf16("wide\ttext"));
    const std::string path = WriteTempFile(pe.Build());
    std::vector<std::string> expected;
    // The options scan the whole file, set the minimum to 5 and print decimal offsets.
    for (const std::string& line : Lines(RunCommand("strings -a -n 5 -t d " + path).output)) {
        // Offsets are padded with leading spaces. Only one space after the number is removed, so
        // tabs that open a string stay part of it: " 1024 %s" becomes "0x00000400 %s".
        const size_t start = line.find_first_not_of(' ');
        const size_t space = line.find(' ', start);
        expected.push_back(Hex8(std::stoull(line.substr(start, space - start))) + " " + line.substr(space + 1));
    }
    // Proves that a known line with tabs survived the parsing before the two lists are compared.
    EXPECT_NE(std::find(expected.begin(), expected.end(), "0x00000400 %s\t%u\t%08x"), expected.end());
    OpenOnShared(path);
    cJSON* json = cJSON_Parse(Call("Strings").body.c_str());
    std::vector<std::string> ascii;
    const cJSON* s;
    cJSON_ArrayForEach(s, FindPath(json, "result.strings_info.strings")) {
        // UTF-16 runs are left out because this call of GNU strings reads single-byte text only.
        if (std::string(cJSON_GetStringValue(FindPath(s, "encoding"))) == "ascii")
            ascii.push_back(std::string(cJSON_GetStringValue(FindPath(s, "foa_hex"))) + " " +
                            cJSON_GetStringValue(FindPath(s, "text")));
    }
    cJSON_Delete(json);
    EXPECT_EQ(ascii, expected);
}

TEST(Strings, CountsParametersAndErrors) {
    PeBuilder pe = TwoSections();
    pe.Patch(0x400, Ascii("first string")).Patch(0x500, Utf16("second"));
    const Bytes bytes = pe.Build();
    OpenOnShared(WriteTempFile(bytes));
    // The minimum of 5 matches the call without parameters below.
    const std::vector<std::string> expected = ReferenceScan(pe, bytes, 5);
    const double utf16 = static_cast<double>(
        std::count_if(expected.begin(), expected.end(), [](const std::string& l) { return l.find(" utf16 ") != std::string::npos; }));
    std::string body;
    EXPECT_EQ(ServerScan({}, &body), expected);
    cJSON* json = cJSON_Parse(body.c_str());
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "result"), "strings_info");
    // The counts come from the reference scan because the file holds more than the two patched
    // texts: the section name ".text" is itself a run of five. The scanned size is the whole file,
    // overlay included.
    for (const auto& [key, value] : std::vector<std::pair<const char*, double>>{
             {"min_length", 5},
             {"scanned_size_dec", 0xA00},
             {"string_count", static_cast<double>(expected.size())},
             {"ascii_count", static_cast<double>(expected.size()) - utf16},
             {"utf16_count", utf16}})
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(info, key)), value) << key;
    cJSON_Delete(json);

    // The fixtures above accept 3 and 1024, so 2 and 1025 lie just outside the range. A word, a
    // second parameter and an empty one get the same error.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"2"}, {"1025"}, {"five"}, {"5", "6"}, {""}})
        EXPECT_EQ(Call("Strings", bad).body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}");
    // Comes last because the calls above need the opened file.
    Call("Close");
    EXPECT_EQ(WithoutTimestamp(Call("Strings").body),
              Envelope("error", "{\"error\":\"PE file is not opened, please call open first\"}"));
}

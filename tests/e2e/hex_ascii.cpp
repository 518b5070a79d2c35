/*
 * Tests the HexASCII call of the shared server, which takes a start offset and a length and
 * returns the bytes of the opened file as lines of 16 cells plus text. The fixture is a generated
 * file of 1792 bytes, so offsets, line counts and truncation can be worked out by hand. One test
 * compares complete replies, one picks single fields out of many ranges, and one covers the error
 * when no file is open. Each test opens the fixture itself, because the opened file is state of
 * the server that the tests share and the last test closes it.
 */
#include <gtest/gtest.h>

#include "support/file_tools.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// The static local writes the file on the first call only. Later calls return the same path, so
// the file that is opened and the path expected in the reply agree.
const std::string& FixturePath() {
    static const std::string path = WriteTempFile(FileToolsFixture().Build(), "tools.exe");
    return path;
}

// A "hex_array" of 16 cells: `cells`, then empty strings.
std::string Cells(std::initializer_list<const char*> cells) {
    std::string out = "[";
    size_t n = 0;
    // n runs on through both loops: it decides where a comma goes and how many blanks are still
    // needed. Cells({"4D"}) gives "4D" followed by 15 empty strings. More than 16 cells would not
    // be cut off.
    for (const char* c : cells) out += (n++ ? ",\"" : "\"") + std::string(c) + "\"";
    for (; n < 16; ++n) out += n ? ",\"\"" : "\"\"";
    return out + "]";
}

TEST(HexAscii, DumpsLinesOfTheFileOnDisk) {
    OpenOnShared(FixturePath());
    // The part that both replies below have in common, since it depends on the file and not on the
    // range: 0x700 is 1792.
    const std::string head = "{\"message\":\"Successfully read file hex/ASCII\",\"hex_ascii_info\":{\"file_path\":" +
                             JsonQuote(ServerPath(FixturePath())) +
                             ",\"file_total_size_hex\":\"0x00000700\",\"file_total_size_dec\":1792,";

    HttpResponse r = Call("HexASCII", {"0", "1"});
    EXPECT_EQ(r.status, 200);
    // The timestamp differs from call to call, so it is removed before the exact comparison.
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       head +
                           "\"read_range\":{\"requested_start_hex\":\"0x00000000\",\"requested_start_dec\":0,"
                           "\"requested_len_hex\":\"0x00000001\",\"requested_len_dec\":1,\"actual_start_hex\":"
                           "\"0x00000000\",\"actual_start_dec\":0,\"actual_end_hex\":\"0x00000000\",\"actual_end_dec\":0,"
                           "\"actual_len_hex\":\"0x00000001\",\"actual_len_dec\":1},"
                           "\"statistics\":{\"total_read_bytes\":1,\"total_lines\":1},"
                           "\"hex_ascii_data\":[{\"line_offset_hex\":\"0x00000000\",\"line_offset_dec\":0,"
                           "\"hex_array\":" +
                           Cells({"4D"}) + ",\"ascii_str\":\"M\"}]}}"));

    // 17 bytes: a full line and one of one byte. 09, 7F and 80 show as ".",
    // 20 as a blank; the quote and the backslash are escaped in JSON.
    r = Call("HexASCII", {"0x4E0", "17"});
    EXPECT_EQ(r.status, 200);
    // The end offset is inclusive: 0x4E0 is 1248, and 1248 + 17 - 1 is 1264, or 0x4F0. The second
    // line starts at that same offset as it holds only the 17th byte. Zero bytes show as "." too.
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       head +
                           "\"read_range\":{\"requested_start_hex\":\"0x000004e0\",\"requested_start_dec\":1248,"
                           "\"requested_len_hex\":\"0x00000011\",\"requested_len_dec\":17,\"actual_start_hex\":"
                           "\"0x000004e0\",\"actual_start_dec\":1248,\"actual_end_hex\":\"0x000004f0\","
                           "\"actual_end_dec\":1264,\"actual_len_hex\":\"0x00000011\",\"actual_len_dec\":17},"
                           "\"statistics\":{\"total_read_bytes\":17,\"total_lines\":2},"
                           "\"hex_ascii_data\":[{\"line_offset_hex\":\"0x000004e0\",\"line_offset_dec\":1248,"
                           "\"hex_array\":" +
                           Cells({"09", "7F", "80", "20", "22", "5C", "41", "00", "00", "00", "00", "00", "00", "00",
                                  "00", "00"}) +
                           ",\"ascii_str\":\"... \\\"\\\\A.........\"},{\"line_offset_hex\":\"0x000004f0\","
                           "\"line_offset_dec\":1264,\"hex_array\":" +
                           Cells({"00"}) + ",\"ascii_str\":\".\"}]}}"));
}

// Offset 1791 is the last one that can be read; 1792, the file size itself, is already an error.
// The full file gives 1792 / 16 = 112 lines, and from 0x400 on there are 1792 - 1024 = 768 bytes,
// or 48 lines. The length 4294967312 is 2^32 + 16: if it were cut to 32 bits, only 16 bytes would
// be read.
TEST(HexAscii, RangesAndTruncation) {
    OpenOnShared(FixturePath());
    struct Case {
        std::vector<std::string> params;
        std::string path;
        std::string expected;
    } cases[] = {
        {{"0", "16"}, "result.hex_ascii_info.statistics", "{\"total_read_bytes\":16,\"total_lines\":1}"},
        {{"0", "16"}, "result.hex_ascii_info.hex_ascii_data.0.ascii_str", "\"MZ..............\""},
        {{"0", "16"}, "result.hex_ascii_info.read_range.warning", "<missing>"},
        {{"1791", "100"},
         "result.hex_ascii_info.read_range",
         "{\"requested_start_hex\":\"0x000006ff\",\"requested_start_dec\":1791,\"requested_len_hex\":\"0x00000064\","
         "\"requested_len_dec\":100,\"actual_start_hex\":\"0x000006ff\",\"actual_start_dec\":1791,"
         "\"actual_end_hex\":\"0x000006ff\",\"actual_end_dec\":1791,\"actual_len_hex\":\"0x00000001\","
         "\"actual_len_dec\":1,\"warning\":\"Read range exceeds file size, automatically truncated to: start=1791, "
         "end=1791, length=1\"}"},
        {{"1791", "100"}, "result.hex_ascii_info.hex_ascii_data.0.hex_array", Cells({"5A"})},
        {{"0", "1048576"}, "result.hex_ascii_info.statistics", "{\"total_read_bytes\":1792,\"total_lines\":112}"},
        {{"0", "1048576"},
         "result.hex_ascii_info.read_range.warning",
         "\"Read range exceeds file size, automatically truncated to: start=0, end=1791, length=1792\""},
        {{"0x400", "4294967312"}, "result.hex_ascii_info.read_range.requested_len_hex", "\"0x100000010\""},
        {{"0x400", "4294967312"}, "result.hex_ascii_info.read_range.requested_len_dec", "4294967312"},
        {{"0x400", "4294967312"}, "result.hex_ascii_info.statistics", "{\"total_read_bytes\":768,\"total_lines\":48}"},
        {{"1792", "1"}, "result.error", "\"Start offset (1792) exceeds total file size (1792)\""},
        {{"9000000000", "1"}, "result.error", "\"Start offset (9000000000) exceeds total file size (1792)\""},
    };
    for (const Case& c : cases) {
        // Every row makes its own call, even where several rows look at different fields of the
        // same range. A path of "result.error" also marks the rows that must be answered with 400.
        HttpResponse r = Call("HexASCII", c.params);
        EXPECT_EQ(JsonAt(r.body, c.path), c.expected) << c.params[0] << " " << c.params[1] << " " << c.path;
        EXPECT_EQ(r.status, c.path == "result.error" ? 400 : 200);
    }
}

TEST(HexAscii, NeedsAnOpenedFile) {
    OpenOnShared(FixturePath());
    // Asserted, because if the file stayed open the call below would succeed and say nothing about
    // the error.
    ASSERT_EQ(Call("Close").status, 200);
    HttpResponse r = Call("HexASCII", {"0", "1"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(WithoutTimestamp(r.body), ErrorBody("PE file is not opened, please call open first"));
}

}  // namespace

/*
 * Checks SearchString on a shared server: where a text occurs in the open file and which virtual
 * address belongs to each place. The fixture is opened first, and the calls after it search that
 * file. Whole replies are compared for the main cases, with Match building the entries of the
 * list, and a table of requests covers overlaps, range limits and errors. The last step closes the
 * file to see the error for a missing one.
 */
#include <gtest/gtest.h>

#include "support/file_tools.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// Written on the first call only, so all tests search the same file and expect the same path.
const std::string& FixturePath() {
    static const std::string path = WriteTempFile(FileToolsFixture().Build(), "tools.exe");
    return path;
}

// The addresses are passed as text because they exceed 32 bits; va_dec goes into the JSON without
// quotes, as a number. The matched text is inserted without escaping, so it must not hold quotes
// or backslashes.
std::string Match(int offset, const char* offset_hex, const char* va_hex, const char* va_dec, const char* text) {
    return "{\"match_foa_dec\":" + std::to_string(offset) + ",\"match_foa_hex\":\"" + offset_hex +
           "\",\"match_va_hex\":\"" + va_hex + "\",\"match_va_dec\":" + va_dec + ",\"matched_content\":\"" + text +
           "\"}";
}

TEST(SearchString, ListsEveryMatchWithItsVirtualAddress) {
    OpenOnShared(FixturePath());
    const std::string path = JsonQuote(ServerPath(FixturePath()));
    // Offset 0 lies in no section's raw data: its VA is ImageBase itself.
    HttpResponse r = Call("SearchString", {"0", "2", "MZ"});
    EXPECT_EQ(r.status, 200);
    // The range has an inclusive end: two bytes from 0 end at 1.
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       "{\"message\":\"String search completed, matching results found\",\"string_search_info\":{"
                       "\"file_path\":" +
                           path +
                           ",\"search_config\":{\"target_string\":\"MZ\",\"target_string_len_bytes\":2,"
                           "\"requested_start_foa_hex\":\"0x00000000\",\"requested_start_foa_dec\":0,"
                           "\"requested_search_len_hex\":\"0x00000002\",\"requested_search_len_dec\":2},"
                           "\"file_total_size_hex\":\"0x00000700\",\"file_total_size_dec\":1792,"
                           "\"actual_search_range\":{\"actual_start_foa_hex\":\"0x00000000\",\"actual_start_foa_dec\":0,"
                           "\"actual_end_foa_hex\":\"0x00000001\",\"actual_end_foa_dec\":1,"
                           "\"actual_search_len_hex\":\"0x00000002\",\"actual_search_len_dec\":2},"
                           "\"match_result\":{\"match_count\":1,\"match_details\":[" +
                           Match(0, "0x00000000", "0x140000000", "5368709120", "MZ") +
                           "]},\"statistics\":{\"total_searched_bytes\":2,\"total_matches\":1}}}"));

    // In the headers, inside .text, and behind .text; the range is cut to the file.
    r = Call("SearchString", {"0", "0x10000", "needle"});
    // 0x10000 asks for 65536 bytes, the file has 1792, and the search still succeeds with a
    // warning about the cut.
    EXPECT_EQ(r.status, 200);
    // Offset 0x480 lies in .text, where an address is ImageBase + offset + 0xC00: 0x140000000 +
    // 0x480 + 0xC00 = 0x140001080. Offsets 0x300 and 0x680 belong to no section's raw data, so
    // both show the bare ImageBase. Equal addresses therefore don't mean equal places; only the
    // file offset tells such matches apart.
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       "{\"message\":\"String search completed, matching results found\",\"string_search_info\":{"
                       "\"file_path\":" +
                           path +
                           ",\"search_config\":{\"target_string\":\"needle\",\"target_string_len_bytes\":6,"
                           "\"requested_start_foa_hex\":\"0x00000000\",\"requested_start_foa_dec\":0,"
                           "\"requested_search_len_hex\":\"0x00010000\",\"requested_search_len_dec\":65536},"
                           "\"file_total_size_hex\":\"0x00000700\",\"file_total_size_dec\":1792,"
                           "\"actual_search_range\":{\"actual_start_foa_hex\":\"0x00000000\",\"actual_start_foa_dec\":0,"
                           "\"actual_end_foa_hex\":\"0x000006ff\",\"actual_end_foa_dec\":1791,"
                           "\"actual_search_len_hex\":\"0x00000700\",\"actual_search_len_dec\":1792,"
                           "\"warning\":\"Search range exceeds file size, automatically truncated to: start FOA=0, "
                           "end FOA=1791, actual search length=1792\"},"
                           "\"match_result\":{\"match_count\":3,\"match_details\":[" +
                           Match(768, "0x00000300", "0x140000000", "5368709120", "needle") + "," +
                           Match(1152, "0x00000480", "0x140001080", "5368713344", "needle") + "," +
                           Match(1664, "0x00000680", "0x140000000", "5368709120", "needle") +
                           "]},\"statistics\":{\"total_searched_bytes\":1792,\"total_matches\":3}}}"));
}

TEST(SearchString, MatchesAndFailures) {
    OpenOnShared(FixturePath());
    const std::string info = "result.string_search_info.";
    // One row is one request and one value to check in its reply. "result.error" as the path means
    // that status 400 is expected, any other path 200.
    struct Case {
        std::vector<std::string> params;
        std::string path;
        std::string expected;
    } cases[] = {
        {{"0x4A0", "4", "aa"}, info + "match_result.match_count", "3"},
        {{"0x4A0", "4", "aa"}, info + "match_result.match_details.2.match_foa_dec", "1186"},
        {{"0x4A0", "4", "aa"}, info + "match_result.match_details.2.match_va_hex", "\"0x1400010a2\""},
        {{"0", "16", "mz"}, "result.message", "\"String search completed, no matching results found\""},
        {{"0", "16", "mz"}, info + "match_result", "{\"match_count\":0,\"match_details\":[]}"},
        // Matches that end at the last byte of the file, behind the last section.
        {{"0x6F0", "100", "ZZ"},
         info + "match_result.match_details",
         "[" + Match(1789, "0x000006fd", "0x140000000", "5368709120", "ZZ") + "," +
             Match(1790, "0x000006fe", "0x140000000", "5368709120", "ZZ") + "]"},
        {{"0", "1", "MZ"}, "result.error", "\"Target string length (2 bytes) > actual search length (1 bytes)\""},
        {{"1791", "9", "ZZ"}, "result.error", "\"Target string length (2 bytes) > actual search length (1 bytes)\""},
        {{"1792", "1", "Z"}, "result.error", "\"Start FOA (1792) exceeds file size (1792)\""},
    };
    // In the rows, 0x4A0 is 1184 and "aa" is found three times in four bytes, at 1184, 1185 and
    // 1186, so matches may overlap. The third has the address 0x4A2 + 0xC00 = 0x10A2 above
    // ImageBase. "mz" finds nothing where "MZ" stands, because case counts. From 1791 only one
    // byte is left of the nine asked for, less than "ZZ" needs, and 1792 is one past the last
    // valid start.
    for (const Case& c : cases) {
        HttpResponse r = Call("SearchString", c.params);
        EXPECT_EQ(JsonAt(r.body, c.path), c.expected) << c.params[0] << " " << c.params[2] << " " << c.path;
        EXPECT_EQ(r.status, c.path == "result.error" ? 400 : 200);
    }

    // Closing comes after the loop, since every row needs the open file.
    ASSERT_EQ(Call("Close").status, 200);
    HttpResponse r = Call("SearchString", {"0", "16", "MZ"});
    EXPECT_EQ(r.status, 400);
    // The missing file shows up when its size is asked for, hence an error text about the size.
    EXPECT_EQ(WithoutTimestamp(r.body), ErrorBody("Failed to get file size: File path is empty"));
}

}  // namespace

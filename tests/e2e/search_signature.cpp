/*
 * Sends SearchSignature requests to a shared server and compares the JSON replies with texts
 * worked out from a 1792-byte fixture. OpenOnShared chooses the file that the following calls
 * search, so each test opens its own file before its first request. Start, length and pattern
 * travel as strings, and numbers may be decimal or 0x hex. The first test compares whole replies,
 * while later ones pick single values by their path in the JSON. Errors come back with status 400,
 * whereas a search that finds nothing is a success.
 */
#include <gtest/gtest.h>

#include "support/file_tools.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// The fixture is written once, on the first call. Every later call returns the same path, which
// must also match the file_path in the expected replies.
const std::string& FixturePath() {
    static const std::string path = WriteTempFile(FileToolsFixture().Build(), "tools.exe");
    return path;
}

// One text answers every malformed pattern, whatever is wrong with it.
const char kInvalid[] =
    "Invalid signature format (correct format: \"55 8B ?? EC\", only supports space-separated 2-digit hexadecimal "
    "or \"??\" wildcard)";

// Builds the part of the reply that comes before the search range and ends in a comma, so the
// caller goes on with "search_range". The length counts pattern bytes, not characters: "4D 5A" is
// 2. The file size is fixed to the fixture's 0x700, so Head fits no other file.
std::string Head(const std::string& signature, int length) {
    return "{\"file_path\":" + JsonQuote(ServerPath(FixturePath())) + ",\"signature_config\":{\"signature_str\":" +
           JsonQuote(signature) + ",\"signature_len_bytes\":" + std::to_string(length) +
           "},\"file_total_size_hex\":\"0x00000700\",\"file_total_size_dec\":1792,";
}

TEST(SearchSignature, ListsEveryMatchWithTheBytesOfTheSearchedStretch) {
    OpenOnShared(FixturePath());
    // Bytes past the searched stretch show as blanks although the file goes on.
    HttpResponse r = Call("SearchSignature", {"0", "2", "4D 5A"});
    EXPECT_EQ(r.status, 200);
    // The hex column keeps a width of 47 characters: 16 pairs of digits and 15 spaces. Two bytes
    // take 5 characters, so 42 blanks stand for the other 14 bytes at 3 characters each.
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       "{\"message\":\"Signature search completed, matching results found\",\"signature_search_info\":" +
                           Head("4D 5A", 2) +
                           "\"search_range\":{\"requested_start_hex\":\"0x00000000\",\"requested_start_dec\":0,"
                           "\"requested_len_hex\":\"0x00000002\",\"requested_len_dec\":2,\"actual_start_hex\":"
                           "\"0x00000000\",\"actual_start_dec\":0,\"actual_end_hex\":\"0x00000001\",\"actual_end_dec\":1,"
                           "\"actual_len_hex\":\"0x00000002\",\"actual_len_dec\":2},"
                           "\"match_result\":{\"match_count\":1,\"matches\":[{\"offset_dec\":0,\"offset_hex\":"
                           "\"0x00000000\",\"first_16_bytes_hex\":\"4D 5A" +
                           std::string(42, ' ') +
                           "\"}]},\"statistics\":{\"total_searched_bytes\":2,\"total_matches\":1}}}"));

    // A range past the end of the file is cut; overlapping matches up to the last byte.
    r = Call("SearchSignature", {"0x6F0", "100", "5A 5A"});
    // 0x6F0 is 1776, and 1792 - 1776 leaves 16 bytes of the 100 asked for. The reply keeps the
    // requested length beside the real one and adds a warning.
    EXPECT_EQ(r.status, 200);
    // The file ends in 5A 5A 5A at 1789 to 1791. The pattern fits at 1789 and again at 1790,
    // because the search moves on by one byte after a match. At 1791 its second byte would lie
    // past the end.
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       "{\"message\":\"Signature search completed, matching results found\",\"signature_search_info\":" +
                           Head("5A 5A", 2) +
                           "\"search_range\":{\"requested_start_hex\":\"0x000006f0\",\"requested_start_dec\":1776,"
                           "\"requested_len_hex\":\"0x00000064\",\"requested_len_dec\":100,\"actual_start_hex\":"
                           "\"0x000006f0\",\"actual_start_dec\":1776,\"actual_end_hex\":\"0x000006ff\","
                           "\"actual_end_dec\":1791,\"actual_len_hex\":\"0x00000010\",\"actual_len_dec\":16,"
                           "\"warning\":\"Search range exceeds file size, automatically truncated to: start=1776, "
                           "end=1791, length=16\"},"
                           "\"match_result\":{\"match_count\":2,\"matches\":[{\"offset_dec\":1789,\"offset_hex\":"
                           "\"0x000006fd\",\"first_16_bytes_hex\":\"5A 5A 5A" +
                           std::string(39, ' ') +
                           "\"},{\"offset_dec\":1790,\"offset_hex\":\"0x000006fe\",\"first_16_bytes_hex\":\"5A 5A" +
                           std::string(42, ' ') +
                           "\"}]},\"statistics\":{\"total_searched_bytes\":16,\"total_matches\":2}}}"));

    r = Call("SearchSignature", {"0", "16", "CC CC"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(JsonAt(r.body, "result.message"), "\"Signature search completed, no matching results found\"");
    // The list is present but empty, so a client can read match_result without checking for it
    // first.
    EXPECT_EQ(JsonAt(r.body, "result.signature_search_info.match_result"), "{\"match_count\":0,\"matches\":[]}");
}

TEST(SearchSignature, PatternsAndRanges) {
    OpenOnShared(FixturePath());
    const std::string info = "result.signature_search_info.";
    // Each row sends one request and checks one value of its reply, so a request appears again for
    // each further value. A path of "result.error" also marks the request as one that must fail.
    struct Case {
        std::vector<std::string> params;
        std::string path;
        std::string expected;
    } cases[] = {
        {{"0x6F0", "16", "??"}, info + "match_result.match_count", "16"},
        {{"0x6F0", "16", "??"}, info + "match_result.matches.15.offset_dec", "1791"},
        {{"0x6F0", "16", "??"}, info + "statistics", "{\"total_searched_bytes\":16,\"total_matches\":16}"},
        // Two zero bytes over four: three overlapping matches.
        {{"0x4B0", "6", "00 00"}, info + "match_result.match_count", "3"},
        {{"0x4B0", "6", "00 00"}, info + "match_result.matches.0.offset_dec", "1201"},
        {{"0x4B0", "6", "00 00"}, info + "match_result.matches.2.offset_dec", "1203"},
        // Lower case is accepted; FF matches only FF.
        {{"0x4C0", "5", "ff ?? FF"}, info + "match_result.match_count", "2"},
        {{"0x4C0", "5", "ff ?? FF"},
         info + "match_result.matches.0",
         "{\"offset_dec\":1216,\"offset_hex\":\"0x000004c0\",\"first_16_bytes_hex\":\"FF 12 FF 34 FF" +
             std::string(33, ' ') + "\"}"},
        {{"0x4C0", "5", "ff ?? FF"}, info + "match_result.matches.1.offset_dec", "1218"},
        {{"0", "2", " \t4D\t 5A \n"}, info + "match_result.match_count", "1"},
        {{"0", "2", " \t4D\t 5A \n"}, info + "signature_config.signature_str", "\" \\t4D\\t 5A \\n\""},
        {{"0", "1", "4D 5A"}, "result.error", "\"Search length (1 bytes) is less than signature length (2 bytes)\""},
        {{"1791", "100", "5A 5A"},
         "result.error",
         "\"Search length (1 bytes) is less than signature length (2 bytes)\""},
        {{"1792", "1", "5A"}, "result.error", "\"Start offset (1792) exceeds total file size (1792)\""},
    };
    for (const Case& c : cases) {
        HttpResponse r = Call("SearchSignature", c.params);
        EXPECT_EQ(JsonAt(r.body, c.path), c.expected) << c.params[0] << " " << c.params[2] << " " << c.path;
        EXPECT_EQ(r.status, c.path == "result.error" ? 400 : 200);
    }
}

TEST(SearchSignature, InvalidSignaturesAndNoFile) {
    OpenOnShared(FixturePath());
    // A single bad piece spoils the whole pattern: "4D 5A ?" is refused although its first two
    // bytes are fine. Blanks alone count as malformed too, not as an empty pattern that matches
    // everywhere.
    for (const char* signature : {"4D5A", "4", "???", "4G", "0x", "   ", "4D 5A ?", "4D,5A", "?? 4D 5A0"}) {
        HttpResponse r = Call("SearchSignature", {"0", "16", signature});
        EXPECT_EQ(r.status, 400) << signature;
        EXPECT_EQ(WithoutTimestamp(r.body), ErrorBody(kInvalid)) << signature;
    }
    // From here on the server has no file. The tests that follow aren't affected, since they open
    // their own.
    ASSERT_EQ(Call("Close").status, 200);
    HttpResponse r = Call("SearchSignature", {"0", "16", "4D 5A"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(WithoutTimestamp(r.body), ErrorBody("Failed to get file size: File path is empty"));
    r = Call("SearchSignature", {"0", "16", "4D5A"});
    // With both a bad pattern and no open file, the pattern is reported, so the format is checked
    // before the file.
    EXPECT_EQ(WithoutTimestamp(r.body), ErrorBody(kInvalid));
}

TEST(SearchSignature, OneMatchPerByteAnswersAndTheServerStaysUp) {
    PeBuilder pe;
    // 8 << 20 is 8388608 bytes, exactly the length searched further down, so that request isn't
    // cut to the file size.
    pe.file_size = 8 << 20;
    OpenOnShared(WriteTempFile(pe.Build(), "large.exe"));
    // 64 KiB: every match is listed.
    HttpResponse r = Call("SearchSignature", {"0", "65536", "??"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(JsonAt(r.body, "result.signature_search_info.statistics"),
              "{\"total_searched_bytes\":65536,\"total_matches\":65536}");
    EXPECT_EQ(JsonAt(r.body, "result.signature_search_info.match_result.matches.65535.offset_dec"), "65535");
    // 8 MiB: the reply would pass the server's reply budget.
    r = Call("SearchSignature", {"0", "8388608", "??"});
    // Each listed match takes more than 100 characters, so 8388608 of them would need over 800 MB
    // against the limit of 256 MiB. The request fails as a whole; no shortened list is sent.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(WithoutTimestamp(r.body),
              ErrorBody("Reply exceeds the 256 MiB limit: the result list would be larger than one reply may carry; "
                        "ask for a shorter stretch"));
    // The refused request must leave both the server and its open file usable, so a small search
    // works without another Open.
    EXPECT_EQ(Call("SearchSignature", {"0", "16", "4D 5A"}).status, 200);
}

}  // namespace

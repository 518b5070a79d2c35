/*
 * Builds small PE files, asks for the DosHead report and compares it as exact text, so field
 * order, digit count and letter case all count. The first test pins the whole reply for the
 * builder's default header, and the second changes the reserved words and compares only the end of
 * the reply.
 */
#include <gtest/gtest.h>

#include "support/header_reports.h"
#include "support/pe_builder.h"

using namespace tarnwick::test;

namespace {

// The hex text is given by the caller and not computed from dec, so a test fixes the padding and
// the upper case itself.
std::string V(const std::string& hex, uint64_t dec) {
    return "{\"hex\":\"" + hex + "\",\"dec\":" + std::to_string(dec) + "}";
}

const std::string kZero = V("0x0000000000000000", 0);

}  // namespace

TEST(DosHead, ReportsEveryFieldWithSixteenUpperCaseDigits) {
    PeBuilder pe;
    const std::string expected = Envelope(
        "success",
        "{\"dos_header\":{\"e_magic\":" + V("0x0000000000005A4D", 23117) +
            ",\"e_cblp\":" + V("0x0000000000000090", 144) + ",\"e_cp\":" + V("0x0000000000000003", 3) +
            ",\"e_crlc\":" + kZero + ",\"e_cparhdr\":" + V("0x0000000000000004", 4) + ",\"e_minalloc\":" + kZero +
            ",\"e_maxalloc\":" + V("0x000000000000FFFF", 65535) + ",\"e_ss\":" + kZero +
            ",\"e_sp\":" + V("0x00000000000000B8", 184) + ",\"e_csum\":" + kZero + ",\"e_ip\":" + kZero +
            ",\"e_cs\":" + kZero + ",\"e_lfarlc\":" + V("0x0000000000000040", 64) + ",\"e_ovno\":" + kZero +
            ",\"e_res\":[" + kZero + "," + kZero + "," + kZero + "," + kZero + "],\"e_oemid\":" + kZero +
            ",\"e_oeminfo\":" + kZero + ",\"e_res2\":[" + kZero + "," + kZero + "," + kZero + "," + kZero + "," +
            kZero + "," + kZero + "," + kZero + "," + kZero + "," + kZero + "," + kZero +
            "],\"e_lfanew\":" + V("0x0000000000000080", 128) + "},\"message\":\"DOS header parsing succeeded\"}");
    EXPECT_EQ(ReportOf(WriteTempFile(pe.Build()), "DosHead"), expected);
}

// The values differ from one another within each array, so a swapped, repeated or dropped word
// changes the text.
TEST(DosHead, ReservedWordsKeepTheirOrderAndValues) {
    PeBuilder pe;
    const uint16_t res[4] = {1, 0xFFFF, 0xABCD, 4};
    for (int i = 0; i < 4; ++i) pe.dos.e_res[i] = res[i];
    // Gives 0x00A, 0x10A and so on up to 0x90A.
    for (int i = 0; i < 10; ++i) pe.dos.e_res2[i] = static_cast<uint16_t>(0x100 * i + 0xa);
    pe.dos.e_oemid = 0xBEEF;
    pe.dos.e_oeminfo = 0x7;
    pe.dos.e_lfanew = 0x1F8;
    const std::string body = ReportOf(WriteTempFile(pe.Build()), "DosHead");
    std::string res2;
    for (int i = 0; i < 10; ++i) {
        char hex[24];
        // The prefix, 16 digits and the closing zero take 19 bytes of the 24.
        std::snprintf(hex, sizeof hex, "0x%016X", 0x100 * i + 0xa);
        res2 += (i ? "," : "") + V(hex, 0x100 * i + 0xa);
    }
    // Starts at e_res because the fields before it keep the defaults that the first test already
    // compares.
    const std::string tail = "\"e_res\":[" + V("0x0000000000000001", 1) + "," + V("0x000000000000FFFF", 65535) + "," +
                             V("0x000000000000ABCD", 43981) + "," + V("0x0000000000000004", 4) +
                             "],\"e_oemid\":" + V("0x000000000000BEEF", 48879) +
                             ",\"e_oeminfo\":" + V("0x0000000000000007", 7) + ",\"e_res2\":[" + res2 +
                             "],\"e_lfanew\":" + V("0x00000000000001F8", 504) +
                             "},\"message\":\"DOS header parsing succeeded\"}}";
    // Without this check a shorter body would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(body.size(), tail.size());
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
}

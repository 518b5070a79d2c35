/*
 * Tables of inputs and expected results pin down the number parsers and formatters. The parsers
 * differ on purpose-built edge inputs: what a prefix, a sign, blanks, trailing text or too large a
 * value does is settled separately for each, so a rule seen in one test can't be carried over to
 * another.
 */
#include <gtest/gtest.h>

#include "text/numbers.h"

using namespace tarnwick;

// A leading zero does not mean octal ("010" is 10). Hex digits after the prefix may carry a sign
// or a second prefix, and a bare "0x" is 0. Blanks are accepted in front but not behind.
TEST(ParseNumberParam, Cases) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0x10", true, 16}, {"0X10", true, 16}, {"010", true, 10}, {"0x0x10", true, 16}, {"0x-10", true, -16},
        {"0x", true, 0},    {"", false, 0},     {"1e3", false, 0}, {" 5", true, 5},       {"5 ", false, 0},
        {"-7", true, -7},   {"9223372036854775807", true, INT64_MAX}, {"9223372036854775808", false, 0},
        {"-9223372036854775808", true, INT64_MIN}, {"0xg", false, 0}, {"+3", true, 3}, {"-", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so the failing cases, which expect 0, show that the
        // parser overwrites the output on failure too.
        int64_t value = 123;
        EXPECT_EQ(ParseNumberParam(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(IsHexString, Cases) {
    EXPECT_TRUE(IsHexString("0"));
    EXPECT_FALSE(IsHexString("0x"));
    EXPECT_FALSE(IsHexString("0X"));
    EXPECT_FALSE(IsHexString("0x1g"));
    EXPECT_TRUE(IsHexString("00ff"));
    // Twenty digits are more than 64 bits hold: only the characters are checked, not the size.
    EXPECT_TRUE(IsHexString("FFFFFFFFFFFFFFFFFFFF"));
    EXPECT_TRUE(IsHexString("0X1f"));
    EXPECT_FALSE(IsHexString(""));
    EXPECT_FALSE(IsHexString("-1"));
    EXPECT_FALSE(IsHexString(" 1"));
}

TEST(ParseDecimal64, Cases) {
    int64_t v = 0;
    std::string error;
    EXPECT_TRUE(ParseDecimal64("4096", v, error));
    EXPECT_EQ(v, 4096);
    // Unlike ParseNumberParam, this one stops at the first character that is not a digit and still
    // succeeds; it fails only without any digits or out of range.
    EXPECT_TRUE(ParseDecimal64("4096abc", v, error));
    EXPECT_EQ(v, 4096);
    EXPECT_TRUE(ParseDecimal64("  -12", v, error));
    EXPECT_EQ(v, -12);
    EXPECT_FALSE(ParseDecimal64("abc", v, error));
    EXPECT_EQ(error, "invalid stoll argument");
    EXPECT_FALSE(ParseDecimal64("99999999999999999999", v, error));
    EXPECT_EQ(error, "stoll argument out of range");
}

// `consumed` tells whether the whole text was used, and the value is set either way: "12z" gives
// 12 with consumed false, while empty text leaves nothing over and counts as consumed. Saturation
// looks at the magnitude before the sign, so "-4294967296" gives 0xFFFFFFFF and not the 0 that
// wrapping would give.
TEST(ParseUnsigned, ThirtyTwoAndSixtyFourBitRules) {
    struct Case {
        const char* text;
        unsigned bits;
        uint64_t value;
        bool consumed;
    } cases[] = {
        {"0x", 32, 0, true},                       // nothing after the prefix
        {"0x0x10", 32, 16, true},                  // a second prefix is admitted
        {"-5", 32, 4294967291u, true},             // negatives wrap modulo 2^32
        {"4294967296", 32, 0xFFFFFFFFu, true},     // overflow saturates
        {"-4294967296", 32, 0xFFFFFFFFu, true},
        {"0x100000000", 32, 0xFFFFFFFFu, true},
        {"0x100000000", 64, 0x100000000ull, true},
        {"-1", 64, UINT64_MAX, true},
        {"0x1FFFFFFFFFFFFFFFF", 64, UINT64_MAX, true},
        {" 16", 32, 16, true},
        {"16 ", 32, 16, false},
        {"12z", 32, 12, false},
        {"", 32, 0, true},
    };
    for (const Case& c : cases) {
        UnsignedParse p = ParseUnsignedByPrefix(c.text, c.bits);
        EXPECT_EQ(p.value, c.value) << c.text << " " << c.bits;
        EXPECT_EQ(p.consumed, c.consumed) << c.text << " " << c.bits;
    }
}

TEST(Formatters, Cases) {
    EXPECT_EQ(FormatHex8(0), "0x00000000");
    EXPECT_EQ(FormatHex8(0x5A4D), "0x00005a4d");
    EXPECT_EQ(FormatHex8(0xC0000040), "0xc0000040");
    EXPECT_EQ(FormatHex8(0xFFFFFFFF), "0xffffffff");
    // Eight digits are a minimum width, not a limit: wider values keep all their digits.
    EXPECT_EQ(FormatHex8(0x100000000ull), "0x100000000");
    EXPECT_EQ(FormatHex8(UINT64_MAX), "0xffffffffffffffff");
    EXPECT_EQ(FormatOctal(8), "10");
    // 2^32 is 4 * 8^10, hence a 4 and ten zeros.
    EXPECT_EQ(FormatOctal(0x100000000ull), "40000000000");
    EXPECT_EQ(FormatOctal(0), "0");
    EXPECT_EQ(FormatBinary(5), "101");
    EXPECT_EQ(FormatBinary(0x100000000ull), "1" + std::string(32, '0'));
    EXPECT_EQ(FormatBinary(0), "0");
    EXPECT_EQ(FormatDec32(-1), "-1");
    EXPECT_EQ(FormatDec64(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(FormatUDec64(UINT64_MAX), "18446744073709551615");
}

// Sixteen significant digits fill 64 bits exactly; from the seventeenth on, the result stays at
// UINT64_MAX.
TEST(ParseHexOperand, ReducesLongOperandsBySaturation) {
    EXPECT_EQ(ParseHexOperand("0X1f"), 31u);
    EXPECT_EQ(ParseHexOperand("FFFFFFFFFFFFFFFF"), UINT64_MAX);
    EXPECT_EQ(ParseHexOperand("0000000000000000000001"), 1u);  // leading zeros are not significant
    EXPECT_EQ(ParseHexOperand("10000000000000000"), UINT64_MAX);  // 17 significant digits
}

/*
 * Calls the server's adding and subtracting calculators with hexadecimal operands and compares
 * whole reply bodies as text. The shared builder puts the expected reply together from the
 * operands and a calculation object that each case spells out, so member order and number
 * formatting are checked too. Operands are echoed as typed, while results show 64-bit wraparound.
 * Malformed operands and wrong operand counts must give status 400 with one fixed error body.
 */
#include <gtest/gtest.h>

#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// `x` and `y` go in as strings exactly as sent, while `x_dec` and `y_dec` go in unquoted as JSON
// numbers. They are passed as text because large values are printed in rounded form, such as
// 1.8446744073709552e+19.
std::string Reply(const std::string& key, const std::string& x, const std::string& x_dec, const std::string& y,
                  const std::string& y_dec, const std::string& calculation, const std::string& message) {
    return "{\"status\":\"success\",\"result\":{\"" + key + "\":{\"input_params\":{\"x_hex\":\"" + x +
           "\",\"x_dec\":" + x_dec + ",\"y_hex\":\"" + y + "\",\"y_dec\":" + y_dec +
           "},\"calculation_result\":" + calculation + "},\"message\":\"" + message + "\"}}";
}

// Starts with a comma because it is inserted behind the last member of the calculation object, in
// the subtraction cases.
const std::string kNote =
    ",\"note\":\"Subtraction is based on DWORD64 unsigned calculation; negative numbers are automatically converted "
    "to modulo 2^32 values\"";

}  // namespace

// Operands are hexadecimal with or without a prefix, so "20" counts as 32. Sums and differences
// wrap at 64 bits: 1 - 2 gives sixteen F digits, and all ones plus 1 gives 0.
TEST(Calculators, WholeReplies) {
    struct Case {
        const char* interface;
        std::string x, x_dec, y, y_dec, calculation;
    } cases[] = {
        {"AddCalculator", "0x10", "16", "20", "32",
         "{\"hex\":\"0x0000000000000030\",\"dec\":48,\"oct\":\"60\",\"bin\":\"110000\",\"expression\":"
         "\"0x0000000000000010 + 0x0000000000000020 = 0x0000000000000030\"}"},
        {"SubCalculator", "1", "1", "2", "2",
         "{\"hex\":\"0xFFFFFFFFFFFFFFFF\",\"dec\":1.8446744073709552e+19,\"oct\":\"1777777777777777777777\",\"bin\":\"" +
             std::string(64, '1') +
             "\",\"expression\":\"0x0000000000000001 - 0x0000000000000002 = 0xFFFFFFFFFFFFFFFF\"" + kNote + "}"},
        {"AddCalculator", "FFFFFFFFFFFFFFFF", "1.8446744073709552e+19", "1", "1",
         "{\"hex\":\"0x0000000000000000\",\"dec\":0,\"oct\":\"0\",\"bin\":\"0\",\"expression\":"
         "\"0xFFFFFFFFFFFFFFFF + 0x0000000000000001 = 0x0000000000000000\"}"},
        {"AddCalculator", "0X1f", "31", "0x80000000", "2147483648",
         "{\"hex\":\"0x000000008000001F\",\"dec\":2147483679,\"oct\":\"20000000037\",\"bin\":\"" + std::string("1") +
             std::string(26, '0') + "11111\",\"expression\":\"0x000000000000001F + 0x0000000080000000 = "
                                    "0x000000008000001F\"}"},
        // More than 16 significant digits saturate to all ones.
        {"SubCalculator", "123456789ABCDEF01", "1.8446744073709552e+19", "00000000000000000001", "1",
         "{\"hex\":\"0xFFFFFFFFFFFFFFFE\",\"dec\":1.8446744073709552e+19,\"oct\":\"1777777777777777777776\",\"bin\":\"" +
             std::string(63, '1') + "0\",\"expression\":\"0xFFFFFFFFFFFFFFFF - 0x0000000000000001 = 0xFFFFFFFFFFFFFFFE\"" +
             kNote + "}"},
    };
    for (const Case& c : cases) {
        const bool add = std::string(c.interface) == "AddCalculator";
        HttpResponse r = Call(c.interface, {c.x, c.y});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(WithoutTimestamp(r.body),
                  Reply(add ? "add_calculator" : "sub_calculator", c.x, c.x_dec, c.y, c.y_dec, c.calculation,
                        add ? "Addition calculation successful" : "Subtraction calculation successful"));
    }
}

TEST(Calculators, BadOperandsAreRejectedByTheParser) {
    // In order: a prefix without digits, too few operands, too many, and a minus sign.
    for (auto params : std::vector<std::vector<std::string>>{{"0x", "1"}, {"1"}, {"1", "2", "3"}, {"-1", "1"}}) {
        HttpResponse r = Call("AddCalculator", params);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}");
    }
}

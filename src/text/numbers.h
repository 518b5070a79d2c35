// Number parsing and formatting shared by the request parser and every report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// The value of `c` as a digit of a base up to 36 ('0'-'9', then 'a'-'z' or
// 'A'-'Z'); kNotADigit, which is not below any base, for any other character.
constexpr int kNotADigit = 99;
int DigitValue(char c);

// Signed 64-bit reading of a parameter: "0x"/"0X" selects base 16 for the
// rest, otherwise base 10; leading white space, a sign and (in base 16) a
// further "0x" are admitted. Fails unless the whole text is consumed without
// overflow. The text "0x" alone is 0.
bool ParseNumberParam(std::string_view text, int64_t& value);

// An optional "0x"/"0X" prefix followed by one or more hexadecimal digits.
bool IsHexString(std::string_view text);

// Decimal reading with the standard library's string-to-long-long rules:
// leading white space, optional sign, digits; whatever follows is ignored.
// On failure `error` is "invalid stoll argument" or "stoll argument out of range".
bool ParseDecimal64(std::string_view text, int64_t& value, std::string& error);

// The C library's unsigned long conversion with the width of a Windows
// `unsigned long` (32 bits) or `unsigned long long` (64 bits): leading white
// space, an optional sign, in base 16 an optional "0x"; an overflowing value
// saturates to all ones; a negative value wraps modulo 2^bits. `consumed` is
// true when the conversion stopped at the end of the text.
struct UnsignedParse {
    uint64_t value = 0;
    bool consumed = false;
};
UnsignedParse ParseUnsigned(std::string_view text, int base, unsigned bits);

// Base 16 when the text begins with "0x"/"0X" (the conversion then starts
// after those two characters), base 10 otherwise.
UnsignedParse ParseUnsignedByPrefix(std::string_view text, unsigned bits);

// Reads an IsHexString text as an unsigned 64-bit value (prefix skipped).
// More than 16 significant digits saturate to all ones.
uint64_t ParseHexOperand(std::string_view text);

std::string FormatHex8(uint64_t value);      // "0x" + lower-case hex, at least 8 digits
std::string FormatDec32(int32_t value);      // "%d"
std::string FormatDec64(int64_t value);      // signed 64-bit decimal
std::string FormatUDec64(uint64_t value);    // unsigned 64-bit decimal
std::string FormatOctal(uint64_t value);     // octal digits, "0" for 0
std::string FormatBinary(uint64_t value);    // binary digits, "0" for 0

// A 64-bit unsigned value as a JSON number (a double, rounded above 2^53).
inline double JsonNumber(uint64_t value) { return static_cast<double>(value); }

}  // namespace tarnwick

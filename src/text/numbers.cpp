/*
 * Converts request text to integers and integers to report text. ScanInteger does the reading for
 * the signed and unsigned parsers: it returns magnitude, sign, overflow and stopping point, and
 * each caller then applies its own range and its own rule for leftover text. IsHexString and
 * ParseHexOperand go through the digits themselves, with no sign or white space admitted. Nothing
 * is kept between calls.
 */
#include "text/numbers.h"

#include <cinttypes>
#include <cstdio>

namespace tarnwick {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool HasHexPrefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The scanning shared by the C library's integer conversions. Reads the
// magnitude as an unsigned 64-bit value; `overflow` is set when it does not
// fit in 64 bits. `end` is the index where the conversion stopped: 0 when no
// digit was read.
struct Scan {
    // Wrapped and meaningless once `overflow` is set, so callers test that flag as well.
    uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false;
    bool any_digit = false;
    size_t end = 0;
};

Scan ScanInteger(std::string_view text, int base) {
    Scan scan;
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        scan.negative = text[i] == '-';
        ++i;
    }
    // The prefix is skipped only if a hexadecimal digit follows. Otherwise "0x" reads as the digit
    // 0 and the scan stops at the "x", with `end` 1.
    if (base == 16 && HasHexPrefix(text.substr(i)) && i + 2 < text.size() && DigitValue(text[i + 2]) < 16) i += 2;
    const size_t digits_start = i;
    while (i < text.size() && DigitValue(text[i]) < base) {
        const uint64_t digit = static_cast<uint64_t>(DigitValue(text[i]));
        // Tested before multiplying, because the product itself could wrap. In base 10,
        // 1844674407370955161 may still take the digit 5 but not 6. The loop goes on after an
        // overflow so that `end` still covers all the digits.
        if (scan.magnitude > (UINT64_MAX - digit) / static_cast<uint64_t>(base)) scan.overflow = true;
        scan.magnitude = scan.magnitude * static_cast<uint64_t>(base) + digit;
        ++i;
    }
    scan.any_digit = i > digits_start;
    scan.end = scan.any_digit ? i : 0;
    return scan;
}

}  // namespace

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return kNotADigit;
}

bool ParseNumberParam(std::string_view text, int64_t& value) {
    value = 0;
    if (text.empty()) return false;
    int base = 10;
    if (HasHexPrefix(text)) {
        text.remove_prefix(2);
        base = 16;
    }
    Scan scan = ScanInteger(text, base);
    // After a bare "0x" the rest is empty, so `end` and the size are both 0 and the result is 0. A
    // lone "-" has `end` 0 but size 1 and fails.
    if (scan.end != text.size()) return false;
    // The negative side reaches one further, so that INT64_MIN can be read.
    const uint64_t limit = scan.negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
    if (scan.overflow || scan.magnitude > limit) return false;
    // Negating while unsigned avoids signed overflow: magnitude 2^63 stays 2^63 and converts to
    // INT64_MIN.
    value = scan.negative ? static_cast<int64_t>(0 - scan.magnitude) : static_cast<int64_t>(scan.magnitude);
    return true;
}

bool IsHexString(std::string_view text) {
    if (text.empty()) return false;
    if (HasHexPrefix(text)) {
        // A bare "0x" is refused here, although ParseNumberParam accepts it.
        if (text.size() == 2) return false;
        text.remove_prefix(2);
    }
    for (char c : text)
        if (DigitValue(c) >= 16) return false;
    return true;
}

bool ParseDecimal64(std::string_view text, int64_t& value, std::string& error) {
    value = 0;
    Scan scan = ScanInteger(text, 10);
    if (!scan.any_digit) {
        error = "invalid stoll argument";
        return false;
    }
    const uint64_t limit = scan.negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
    if (scan.overflow || scan.magnitude > limit) {
        error = "stoll argument out of range";
        return false;
    }
    value = scan.negative ? static_cast<int64_t>(0 - scan.magnitude) : static_cast<int64_t>(scan.magnitude);
    return true;
}

UnsignedParse ParseUnsigned(std::string_view text, int base, unsigned bits) {
    UnsignedParse result;
    Scan scan = ScanInteger(text, base);
    // Empty text counts as consumed, with value 0, since `end` and the size are both 0.
    result.consumed = scan.end == text.size();
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for full width.
    const uint64_t all_ones = bits >= 64 ? UINT64_MAX : ((uint64_t{1} << bits) - 1);
    // The magnitude is checked before the sign, so with 32 bits "-4294967296" saturates to
    // 0xFFFFFFFF instead of wrapping to 0, while "-2" wraps to 0xFFFFFFFE.
    if (scan.overflow || scan.magnitude > all_ones) {
        result.value = all_ones;
    } else if (scan.negative) {
        result.value = (0 - scan.magnitude) & all_ones;
    } else {
        result.value = scan.magnitude;
    }
    return result;
}

UnsignedParse ParseUnsignedByPrefix(std::string_view text, unsigned bits) {
    // Only a prefix at the very start counts: "-0x10" is read in base 10, stops at the "x" and
    // gives 0 with `consumed` false.
    if (HasHexPrefix(text)) return ParseUnsigned(text.substr(2), 16, bits);
    return ParseUnsigned(text, 10, bits);
}

uint64_t ParseHexOperand(std::string_view text) {
    if (HasHexPrefix(text)) text.remove_prefix(2);
    uint64_t value = 0;
    for (char c : text) {
        const int digit = DigitValue(c);
        if (digit >= 16) break;
        // A set top nibble would be shifted out by one more digit. Leading zeros never set it, so
        // they may exceed 16 characters.
        if (value >> 60) return UINT64_MAX;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}

std::string FormatHex8(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%08" PRIx64, value);
    return buffer;
}

std::string FormatDec32(int32_t value) { return std::to_string(value); }
std::string FormatDec64(int64_t value) { return std::to_string(value); }
std::string FormatUDec64(uint64_t value) { return std::to_string(value); }

std::string FormatOctal(uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRIo64, value);
    return buffer;
}

std::string FormatBinary(uint64_t value) {
    if (value == 0) return "0";
    std::string digits;
    // Bits come out lowest first, so each goes in at the front: 6 grows as "0", "10", "110".
    for (; value; value >>= 1) digits.insert(digits.begin(), static_cast<char>('0' + (value & 1)));
    return digits;
}

}  // namespace tarnwick

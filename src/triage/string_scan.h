// Finding the printable text runs of a stretch of bytes, as a strings tool
// does: runs of printable ASCII bytes, and runs of UTF-16LE code units whose
// low byte is printable ASCII and whose high byte is zero. TAB counts as
// printable, as GNU strings counts it (format strings and tab-separated
// tables stay whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

enum class StringEncoding { kAscii, kUtf16 };

struct FoundString {
    uint64_t offset = 0;  // of the first byte, within the scanned bytes
    uint64_t length = 0;  // in characters
    StringEncoding encoding = StringEncoding::kAscii;
};

constexpr uint8_t kTab = 0x09;

// Printable: TAB, and 0x20 (blank) to 0x7E (tilde).
constexpr bool IsPrintableAscii(uint8_t byte) { return byte == kTab || (byte >= 0x20 && byte <= 0x7E); }

// Every maximal run of at least `min_length` characters, ordered by offset
// (at the same offset an ASCII run before a UTF-16 one). A UTF-16 run may
// start at an odd offset; no byte belongs to two UTF-16 runs. Reads only
// `bytes`. Throws ReplyTooLarge when more than `max_count` runs are found.
std::vector<FoundString> ScanStrings(std::string_view bytes, size_t min_length, size_t max_count);

// The characters of a run: its bytes for ASCII, the low bytes of its code
// units for UTF-16 (printable ASCII is the same in code page 936).
std::string StringText(std::string_view bytes, const FoundString& found);

}  // namespace tarnwick

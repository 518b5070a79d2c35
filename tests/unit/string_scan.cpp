// The block-wise string scan against a byte-by-byte reading of the same
// rule, over random buffers of every length around the 64-byte block size
// and with text, zeros, tabs, other control bytes and high bytes mixed in.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pe/errors.h"
#include "triage/string_scan.h"

using namespace tarnwick;

namespace {

// Writes each find as offset, encoding letter and length, such as "12a5" for five ASCII characters
// at offset 12, so a mismatch is readable. The order of the finds is part of the comparison.
std::string Describe(const std::vector<FoundString>& found) {
    std::string text;
    for (const FoundString& s : found)
        text += std::to_string(s.offset) + (s.encoding == StringEncoding::kAscii ? "a" : "u") + std::to_string(s.length) + " ";
    return text;
}

// The slow reference: it takes the longest possible runs and drops those under min_length. UTF-16
// lengths are counted in characters, not bytes.
std::vector<FoundString> ByteByByte(const std::string& bytes, size_t min_length) {
    std::vector<FoundString> found;
    auto printable = [&](size_t i) { return IsPrintableAscii(static_cast<uint8_t>(bytes[i])); };
    for (size_t i = 0; i < bytes.size();) {
        size_t end = i;
        while (end < bytes.size() && printable(end)) ++end;
        if (end - i >= min_length) found.push_back({i, end - i, StringEncoding::kAscii});
        // Steps one byte on when no run starts here, as the loop would otherwise never end.
        i = end == i ? i + 1 : end;
    }
    std::vector<FoundString> utf16;
    // UTF-16 text may start at an even or an odd offset, so each alignment gets its own pass over
    // pairs of a printable byte and a zero.
    for (size_t parity = 0; parity < 2; ++parity) {
        for (size_t i = parity; i + 1 < bytes.size();) {
            size_t end = i;
            while (end + 1 < bytes.size() && printable(end) && bytes[end + 1] == 0) end += 2;
            if ((end - i) / 2 >= min_length) utf16.push_back({i, (end - i) / 2, StringEncoding::kUtf16});
            i = end == i ? i + 2 : end;
        }
    }
    // The two passes are joined one after the other, so they must be sorted by offset before the
    // merge.
    std::stable_sort(utf16.begin(), utf16.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    std::vector<FoundString> all;
    // On equal offsets std::merge takes the ASCII run first: "A" followed by a zero, with
    // min_length 1, gives "0a1" and then "0u1".
    std::merge(found.begin(), found.end(), utf16.begin(), utf16.end(), std::back_inserter(all),
               [](auto& a, auto& b) { return a.offset < b.offset; });
    return all;
}

}  // namespace

TEST(StringScan, MatchesAByteByByteReading) {
    // A fixed seed makes every run use the same buffers, so a failure can be repeated.
    std::mt19937 random(18);
    // Zero appears three times to make UTF-16 pairs more frequent; 0x1f and 0x7f lie just outside
    // the range from space to tilde.
    const char alphabet[] = {'A', 'z', ' ', '~', '\0', '\0', '\x1f', '\x7f', '\x80', '\xff', 'q', '\0', '\t', '\n', '\x89'};
    for (size_t size = 0; size < 200; ++size) {
        for (int round = 0; round < 20; ++round) {
            std::string bytes(size, '\0');
            for (char& c : bytes) c = alphabet[random() % sizeof alphabet];
            if (round % 4 == 0)  // long UTF-16 text across blocks
                for (size_t i = round % 2; i + 1 < size; i += 2) bytes[i] = 'w', bytes[i + 1] = '\0';
            for (size_t min_length : {size_t{1}, size_t{3}, size_t{5}}) {
                SCOPED_TRACE("size " + std::to_string(size) + " round " + std::to_string(round));
                // SIZE_MAX keeps the limit on the number of finds out of play.
                EXPECT_EQ(Describe(ScanStrings(bytes, min_length, SIZE_MAX)), Describe(ByteByByte(bytes, min_length)));
            }
        }
    }
}

TEST(StringScan, TooManyRunsAreOverTheReplyLimit) {
    const std::string bytes = "abc\1def\1ghi";
    // Three runs under a limit of three still pass; one run over it throws instead of returning a
    // shortened list.
    EXPECT_EQ(ScanStrings(bytes, 3, 3).size(), 3u);
    EXPECT_THROW(ScanStrings(bytes, 3, 2), LimitExceeded);
}

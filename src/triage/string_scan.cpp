#include "triage/string_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>

#include "pe/errors.h"
#include "frame/json_writer.h"

namespace tarnwick {
namespace {

// The scan looks at 64 bytes at a time: one bit per byte tells whether the
// byte is printable (and, for UTF-16, whether the next one is zero); runs
// are found where those bits change, so stretches without any change cost a
// few word operations.
constexpr size_t kBlock = 64;
constexpr uint64_t kLowBits = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Bit k set when byte k of the word has its high bit set (all other bits clear).
constexpr uint64_t GatherHighBits(uint64_t high) { return (high * 0x0002040810204081) >> 56; }

// One bit per byte of 8 bytes: zero, and printable (0x20 to 0x7E, or TAB).
uint64_t ZeroBits(uint64_t w) {
    return GatherHighBits(~(((w & ~kHighBits) + ~kHighBits) | w) & kHighBits);
}
uint64_t PrintableBits(uint64_t w) {
    const uint64_t x = w & ~kHighBits;
    return GatherHighBits(~w & (x + 0x60 * kLowBits) & ~(x + kLowBits) & kHighBits) | ZeroBits(w ^ (kTab * kLowBits));
}

// Bits 0, 2, 4, ... of `x` moved to bits 0, 1, 2, ...
uint64_t EvenBits(uint64_t x) {
    x &= 0x5555555555555555;
    x = (x | (x >> 1)) & 0x3333333333333333;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0F;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FF;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFF;
    return (x | (x >> 16)) & 0x00000000FFFFFFFF;
}

// Follows runs of set bits through consecutive masks; bit k of a mask fed at
// `base` stands for the character at base + k * step.
class RunTracker {
public:
    RunTracker(StringEncoding encoding, uint64_t step, size_t min_length, size_t max_count,
               std::vector<FoundString>& out)
        : encoding_(encoding), step_(step), min_length_(min_length), max_count_(max_count), out_(out) {}

    void Feed(uint64_t mask, unsigned bits, uint64_t base) {
        uint64_t changes = mask ^ ((mask << 1) | (open_ ? 1 : 0));
        if (bits < 64) changes &= (uint64_t{1} << bits) - 1;
        while (changes) {
            const unsigned k = static_cast<unsigned>(std::countr_zero(changes));
            if (open_) Close(base + k * step_);
            else start_ = base + k * step_;
            open_ = !open_;
            changes &= changes - 1;
        }
    }
    // Ends an open run at `end` (one step past its last character).
    void Finish(uint64_t end) {
        if (open_) Close(end);
        open_ = false;
    }

private:
    void Close(uint64_t end) {
        const uint64_t length = (end - start_) / step_;
        if (length < min_length_) return;
        if (out_.size() >= max_count_) throw LimitExceeded(kReplyTooLargeText);
        out_.push_back({start_, length, encoding_});
    }

    StringEncoding encoding_;
    uint64_t step_;
    size_t min_length_;
    size_t max_count_;
    std::vector<FoundString>& out_;
    bool open_ = false;
    uint64_t start_ = 0;
};

}  // namespace

std::vector<FoundString> ScanStrings(std::string_view bytes, size_t min_length, size_t max_count) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size();
    std::vector<FoundString> ascii, even, odd;
    RunTracker ascii_runs(StringEncoding::kAscii, 1, min_length, max_count, ascii);
    RunTracker even_runs(StringEncoding::kUtf16, 2, min_length, max_count, even);
    RunTracker odd_runs(StringEncoding::kUtf16, 2, min_length, max_count, odd);
    for (size_t base = 0; base < size; base += kBlock) {
        const size_t count = std::min(kBlock, size - base);
        uint8_t block[kBlock] = {};
        std::memcpy(block, data + base, count);
        uint64_t printable = 0;
        uint64_t zero = 0;
        for (unsigned w = 0; w < kBlock / 8; ++w) {
            uint64_t word;
            std::memcpy(&word, block + 8 * w, 8);
            printable |= PrintableBits(word) << (8 * w);
            zero |= ZeroBits(word) << (8 * w);
        }
        if (count < kBlock) zero &= (uint64_t{1} << count) - 1;  // padding is not file content
        ascii_runs.Feed(printable, static_cast<unsigned>(count), base);
        // A code unit at k: printable byte k, zero byte k + 1 (the next block's
        // first byte for k = 63; nothing past the end of the file).
        const bool next_zero = base + kBlock < size && data[base + kBlock] == 0;
        const uint64_t units = printable & ((zero >> 1) | (next_zero ? uint64_t{1} << 63 : 0));
        even_runs.Feed(EvenBits(units), static_cast<unsigned>((count + 1) / 2), base);
        odd_runs.Feed(EvenBits(units >> 1), static_cast<unsigned>(count / 2), base + 1);
    }
    // A run still open has its last character at the end of the file (a code
    // unit needs both bytes, so an open UTF-16 run's last unit is at size - 2).
    ascii_runs.Finish(size);
    even_runs.Finish(size);
    odd_runs.Finish(size);
    if (ascii.size() + even.size() + odd.size() > max_count) throw LimitExceeded(kReplyTooLargeText);

    const auto by_offset = [](const FoundString& a, const FoundString& b) { return a.offset < b.offset; };
    std::vector<FoundString> utf16;
    utf16.reserve(even.size() + odd.size());
    std::merge(even.begin(), even.end(), odd.begin(), odd.end(), std::back_inserter(utf16), by_offset);
    std::vector<FoundString> all;
    all.reserve(ascii.size() + utf16.size());
    std::merge(ascii.begin(), ascii.end(), utf16.begin(), utf16.end(), std::back_inserter(all), by_offset);
    return all;
}

std::string StringText(std::string_view bytes, const FoundString& found) {
    if (found.encoding == StringEncoding::kAscii) return std::string(bytes.substr(found.offset, found.length));
    std::string text(found.length, '\0');
    for (uint64_t k = 0; k < found.length; ++k) text[k] = bytes[found.offset + 2 * k];
    return text;
}

}  // namespace tarnwick

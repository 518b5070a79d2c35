// The optional header's CheckSum: where its field lies and the value the
// image loader computes over the file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick {

// Offset of the CheckSum field from the start of the optional header.
constexpr uint64_t kCheckSumFieldOffset = 64;

// The checksum as the image loader computes it, over the file's bytes added
// in order, skipping the 32-bit word that holds the CheckSum field at
// `checksum_offset`. Every piece but the last must be a multiple of 4 bytes.
class CheckSumAccumulator {
public:
    explicit CheckSumAccumulator(uint64_t checksum_offset) : skipped_word_at_(checksum_offset / 4 * 4) {}
    void Add(std::string_view bytes);
    uint32_t Finish() const;

private:
    // Bytes whose words are summed before the carry is folded: far below the
    // 2^34 that would overflow the 64-bit block sum.
    static constexpr size_t kCheckSumBlockBytes = size_t{1} << 30;
    void AddBlock(std::string_view bytes);

    uint64_t skipped_word_at_;
    uint64_t added_ = 0;  // bytes added so far
    uint64_t sum_ = 0;    // congruent to the words' sum modulo 2^32 - 1, zero only when they all are
};

// The checksum of `bytes` (the whole file) in one piece.
uint32_t ComputeCheckSum(std::string_view bytes, uint64_t checksum_offset);

}  // namespace tarnwick

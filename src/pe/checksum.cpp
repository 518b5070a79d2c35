#include "pe/checksum.h"

#include <algorithm>
#include <cstring>

namespace tarnwick {

// The checksum as the image loader computes it: the file as little-endian
// 32-bit words (the last one padded with zeros), the CheckSum field's word
// skipped, added with end-around carry, folded to 16 bits, plus the file
// size. The words of a block are summed as plain integers and the end-around
// carry is applied to the running sum once per block: the result is the
// same, since adding with end-around carry is addition modulo 2^32 - 1 that
// gives zero only when every word is zero.
void CheckSumAccumulator::Add(std::string_view bytes) {
    for (size_t block = 0; block < bytes.size(); block += kCheckSumBlockBytes)
        AddBlock(bytes.substr(block, kCheckSumBlockBytes));
}

void CheckSumAccumulator::AddBlock(std::string_view bytes) {
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    auto word_at = [&](size_t i) {
        uint32_t word = 0;
        const size_t count = std::min<size_t>(4, bytes.size() - i);
        for (size_t k = 0; k < count; ++k) word |= uint32_t{at[i + k]} << (8 * k);
        return word;
    };
    uint64_t block_sum = 0;
    size_t i = 0;
    // Whole words are loaded as the bounded reader loads them (a little-endian
    // host): the compiler then sums them in vector registers.
    for (; i + 4 <= bytes.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, at + i, sizeof word);
        block_sum += word;
    }
    if (i < bytes.size()) block_sum += word_at(i);
    if (skipped_word_at_ >= added_ && skipped_word_at_ - added_ < bytes.size())
        block_sum -= word_at(static_cast<size_t>(skipped_word_at_ - added_));
    added_ += bytes.size();
    sum_ += block_sum;
    while (sum_ >> 32) sum_ = (sum_ & 0xFFFFFFFF) + (sum_ >> 32);
}

uint32_t CheckSumAccumulator::Finish() const {
    uint64_t sum = (sum_ & 0xFFFF) + (sum_ >> 16);
    sum += sum >> 16;
    sum &= 0xFFFF;
    return static_cast<uint32_t>(sum + added_);
}

uint32_t ComputeCheckSum(std::string_view bytes, uint64_t checksum_offset) {
    CheckSumAccumulator accumulator(checksum_offset);
    accumulator.Add(bytes);
    return accumulator.Finish();
}

}  // namespace tarnwick

/*
 * Turns facts that reports share into reply keys and numbers: where a directory lies, how evenly
 * byte values are spread, and which section holds an address. Entropy takes two steps, counting
 * bytes in a ByteHistogram and then reading its counts, so pieces and partial histograms can be
 * added in any order before Entropy is called. The JSON helpers append to an object the caller has
 * already opened and leave it open.
 */
#include "triage/triage_common.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "frame/json_out.h"

namespace tarnwick {
void AddDirectoryPlace(JsonWriter& object, std::string_view stem, const LocatedDirectory& directory) {
    const std::string key(stem);
    object.AddHexDec(key + "_rva", directory.rva);
    object.AddHexDec(key + "_foa", ShownOffset(directory.offset));
    object.AddHexDec(key + "_size", directory.size);
}

// A long piece is counted in four interleaved tables of 32-bit counters, so
// that a run of one byte value does not wait on one counter, in blocks small
// enough that no counter overflows; short pieces directly.
void ByteHistogram::Add(std::string_view bytes) {
    constexpr size_t kInterleaveFrom = 4096;
    // In a block of 2^30 bytes a table takes 2^28 of them, far below the limit of a 32-bit counter
    // even if they are all the same value.
    constexpr size_t kBlockBytes = size_t{1} << 30;
    // Read as unsigned char, since a plain char may be signed and bytes from 0x80 up would then
    // give negative indexes.
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size < kInterleaveFrom) {
        for (size_t i = 0; i < size; ++i) ++counts_[at[i]];
        return;
    }
    for (size_t block = 0; block < size; block += kBlockBytes) {
        std::array<std::array<uint32_t, 256>, 4> tables{};
        const size_t end = std::min(size, block + kBlockBytes);
        size_t i = block;
        for (; i + 4 <= end; i += 4) {
            ++tables[0][at[i]];
            ++tables[1][at[i + 1]];
            ++tables[2][at[i + 2]];
            ++tables[3][at[i + 3]];
        }
        // A full block divides by four, so leftovers occur just in the last block: at most three
        // bytes, counted in the first table.
        for (; i < end; ++i) ++tables[0][at[i]];
        for (size_t value = 0; value < counts_.size(); ++value)
            counts_[value] += uint64_t{tables[0][value]} + tables[1][value] + tables[2][value] + tables[3][value];
    }
}

void ByteHistogram::Add(const ByteHistogram& other) {
    for (size_t value = 0; value < counts_.size(); ++value) counts_[value] += other.counts_[value];
}

double ByteHistogram::Entropy() const {
    uint64_t total_count = 0;
    for (const uint64_t count : counts_) total_count += count;
    if (total_count == 0) return 0.0;
    const double total = static_cast<double>(total_count);
    double entropy = 0.0;
    for (const uint64_t count : counts_) {
        // An absent value adds nothing; without the skip, 0 * log2(0) would turn the result into
        // NaN. Two values of equal count give 0.5 + 0.5 = 1 bit, and 256 of equal count give 8.
        if (count == 0) continue;
        const double p = static_cast<double>(count) / total;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

double ShannonEntropy(std::string_view bytes) {
    ByteHistogram histogram;
    histogram.Add(bytes);
    return histogram.Entropy();
}

std::optional<std::string> SectionNameOfRva(const PeFileState& file, uint64_t rva) {
    const auto section = file.headers.SectionAtRva(rva, PeHeaders::SectionSize::kLarger);
    if (!section) return std::nullopt;
    return SectionName(*section);
}

void AddCodeAddresses(JsonWriter& info, const PeFileState& file, const CodeAddressKeys& keys,
                      const std::vector<uint64_t>& vas, const char* reason, uint64_t image_base) {
    info.AddUnsigned(keys.count, vas.size());
    if (reason) info.AddString(keys.reason, reason);
    info.BeginArray(keys.list);
    uint64_t index = 0;
    for (const uint64_t va : vas) {
        const uint64_t rva = va - image_base;
        info.BeginObject();
        info.AddUnsigned(keys.index, ++index);
        if (keys.va_first) {
            info.AddHexDec(keys.va, va);
            info.AddHexDec(keys.rva, rva);
        } else {
            info.AddHexDec(keys.rva, rva);
            info.AddHexDec(keys.va, va);
        }
        // For an address below the image base the unsigned difference wraps to a huge number, so
        // the section lookup is bypassed.
        info.AddString("section_name", va < image_base ? std::string("Not in any section")
                                                       : SectionNameOfRva(file, rva).value_or("Not in any section"));
        info.EndObject();
    }
    info.EndArray();
}

}  // namespace tarnwick

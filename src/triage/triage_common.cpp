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

double ShannonEntropy(std::string_view bytes) {
    if (bytes.empty()) return 0.0;
    std::array<uint64_t, 256> counts{};
    for (const char c : bytes) ++counts[static_cast<unsigned char>(c)];
    const double total = static_cast<double>(bytes.size());
    double entropy = 0.0;
    for (const uint64_t count : counts) {
        if (count == 0) continue;
        const double p = static_cast<double>(count) / total;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

std::optional<std::string> SectionNameOfRva(const PeFileState& file, uint64_t rva) {
    const auto section = file.headers.SectionAtRva(rva, PeHeaders::SectionSize::kLarger);
    if (!section) return std::nullopt;
    return SectionName(*section);
}

// The checksum as the image loader computes it: the file as little-endian
// 32-bit words (the last one padded with zeros), the CheckSum field skipped,
// added with end-around carry, folded to 16 bits, plus the file size.
uint32_t ComputeCheckSum(std::string_view bytes, uint64_t checksum_offset) {
    uint64_t sum = 0;
    const uint64_t skipped = checksum_offset / 4;
    const size_t words = (bytes.size() + 3) / 4;
    for (size_t i = 0; i < words; ++i) {
        if (i == skipped) continue;
        uint32_t word = 0;
        const size_t count = std::min<size_t>(4, bytes.size() - i * 4);
        for (size_t k = 0; k < count; ++k) word |= uint32_t{static_cast<uint8_t>(bytes[i * 4 + k])} << (8 * k);
        sum += word;
        if (sum >> 32) sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum += sum >> 16;
    sum &= 0xFFFF;
    return static_cast<uint32_t>(sum + bytes.size());
}

// Nothing when the array's VA is below the image base or no section's raw
// data holds its RVA.
std::optional<CallbackArray> LocateCallbacks(const PeFileState& file, uint64_t va, uint64_t image_base) {
    if (va < image_base) return std::nullopt;
    const uint64_t rva = va - image_base;
    for (const SectionHeader& s : file.headers.Sections()) {
        if (s.VirtualAddress <= rva && rva < uint64_t{s.VirtualAddress} + s.SizeOfRawData) {
            CallbackArray array;
            array.offset = rva - s.VirtualAddress + s.PointerToRawData;
            array.end = std::min<uint64_t>(uint64_t{s.PointerToRawData} + s.SizeOfRawData, file.fileSize);
            return array;
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick

#include "triage/triage_common.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "frame/json_out.h"

namespace tarnwick {
namespace {

constexpr unsigned kUsualDirectorySlots = 16;

}  // namespace

LocatedDirectory LocateDirectory(const PeFileState& file, DirectoryIndex index) {
    LocatedDirectory directory;
    const std::optional<DataDirectory> slot = file.headers.DeclaredDirectory(index);
    if (!slot || slot->VirtualAddress == 0) return directory;
    directory.present = true;
    directory.rva = slot->VirtualAddress;
    directory.size = slot->Size;
    directory.offset = file.headers.RvaToOffset(slot->VirtualAddress);
    return directory;
}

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

// Where the overlay starts: the largest end (offset + size) within the file
// among the optional header, every section's raw data and every declared
// data directory but the certificate table (whose offset is a file offset
// already); a directory RVA that no section holds counts as a file offset
// when it lies inside the file, and is skipped otherwise. Nothing when the
// file ends there.
std::optional<uint64_t> OverlayStart(const PeFileState& file) {
    const uint64_t size = file.fileSize;
    uint64_t largest = 0;
    auto consider = [&](uint64_t offset, uint64_t length) {
        if (offset + length <= size && offset + length > largest) largest = offset + length;
    };
    const OptionalHeader64 optional = file.headers.OptionalFields();
    consider(file.headers.OptionalOffset(), file.headers.File().SizeOfOptionalHeader);
    for (const SectionHeader& s : file.headers.Sections()) consider(s.PointerToRawData, s.SizeOfRawData);
    const unsigned slots = std::min<uint32_t>(optional.NumberOfRvaAndSizes, kUsualDirectorySlots);
    for (unsigned index = 0; index < slots; ++index) {
        if (index == kDirSecurity) continue;
        const DataDirectory slot = file.headers.Directory(static_cast<DirectoryIndex>(index));
        const std::optional<uint64_t> offset = file.headers.RvaToOffset(slot.VirtualAddress);
        if (!offset && slot.VirtualAddress >= size) continue;
        consider(offset.value_or(slot.VirtualAddress), slot.Size);
    }
    if (size > largest) return largest;
    return std::nullopt;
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

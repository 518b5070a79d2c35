#include "triage/triage_common.h"

#include <array>
#include <cmath>
#include <string>

#include "pe/json_out.h"

namespace tarnwick {

std::optional<DataDirectory> ReadDeclaredDirectory(const PeFileState& file, unsigned index) {
    if (index >= ReadOptionalHeaderFields(file).NumberOfRvaAndSizes) return std::nullopt;
    return ReadDataDirectory(file, index);
}

LocatedDirectory LocateDirectory(const PeFileState& file, unsigned index) {
    LocatedDirectory directory;
    const std::optional<DataDirectory> slot = ReadDeclaredDirectory(file, index);
    if (!slot || slot->VirtualAddress == 0) return directory;
    directory.present = true;
    directory.rva = slot->VirtualAddress;
    directory.size = slot->Size;
    directory.offset = RvaToFileOffset(file, slot->VirtualAddress);
    return directory;
}

void AddDirectoryPlace(cJSON* object, std::string_view stem, const LocatedDirectory& directory) {
    const std::string key(stem);
    AddHexDec(object, key + "_rva", directory.rva);
    AddHexDec(object, key + "_foa", directory.offset);
    AddHexDec(object, key + "_size", directory.size);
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

ReadableSections ReadReadableSections(const PeFileState& file) {
    ReadableSections sections;
    const uint16_t count = ReadFileHeader(file).NumberOfSections;
    const ByteReader reader = file.reader();
    for (uint32_t i = 0; i < count; ++i) {
        const auto s = reader.Try<SectionHeader>(file.sectionTableOffset + uint64_t{i} * sizeof(SectionHeader));
        if (!s) {
            sections.complete = false;
            break;
        }
        sections.headers.push_back(*s);
    }
    return sections;
}

std::optional<std::string> SectionNameOfRva(const PeFileState& file, uint64_t rva) {
    for (const SectionHeader& s : ReadReadableSections(file).headers) {
        const uint64_t extent = s.VirtualSize > s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData;
        if (s.VirtualAddress <= rva && rva < uint64_t{s.VirtualAddress} + extent) return SectionName(s);
    }
    return std::nullopt;
}

}  // namespace tarnwick

/*
 * Translates between RVAs and file offsets by scanning the section table. Both lookups pass a
 * range test to one shared walker, which reads the headers through the state's reader on each call
 * and stops at the first section that accepts the address. They differ in the range they test and
 * in the value that stands for no match.
 */
#include "pe/section_lookup.h"

#include <optional>

namespace tarnwick {
namespace {

// Calls `visit` for each readable section header in table order until it
// returns a value.
template <typename Visit>
std::optional<uint64_t> WalkSections(const PeFileState& state, Visit&& visit) {
    if (!state.isOpened) return std::nullopt;
    const ByteReader reader = state.reader();
    const auto file_header =
        reader.Try<FileHeader>(static_cast<uint64_t>(state.ntHeadersOffset) + kFileHeaderOffset);
    if (!file_header) return std::nullopt;
    for (uint32_t i = 0; i < file_header->NumberOfSections; ++i) {
        // The index is widened first, so the table offset is computed in 64 bits.
        const auto section = reader.Try<SectionHeader>(state.sectionTableOffset + uint64_t{i} * sizeof(SectionHeader));
        if (!section) break;
        if (auto found = visit(*section)) return found;
    }
    return std::nullopt;
}

}  // namespace

uint64_t RvaToFileOffset(const PeFileState& state, uint64_t rva) {
    auto found = WalkSections(state, [rva](const SectionHeader& s) -> std::optional<uint64_t> {
        const uint32_t end = s.VirtualAddress + s.SizeOfRawData;  // wraps modulo 2^32
        // With VirtualAddress 0x1000 and PointerToRawData 0x400, RVA 0x1234 gives 0x234 + 0x400 =
        // 0x634.
        if (s.VirtualAddress <= rva && rva < end) return rva - s.VirtualAddress + s.PointerToRawData;
        return std::nullopt;
    });
    return found.value_or(kNotFound);
}

uint64_t FileOffsetToRva(const PeFileState& state, uint64_t offset) {
    auto found = WalkSections(state, [offset](const SectionHeader& s) -> std::optional<uint64_t> {
        const uint32_t end = s.PointerToRawData + s.SizeOfRawData;  // wraps modulo 2^32
        if (s.PointerToRawData <= offset && offset < end) return offset - s.PointerToRawData + s.VirtualAddress;
        return std::nullopt;
    });
    return found.value_or(0);
}

}  // namespace tarnwick

#include "pe/pe_file_state.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "pe/numbers.h"

namespace tarnwick {

PeFileState& FileState() {
    static PeFileState state;
    return state;
}

void ReleaseFile(PeFileState& state) {
    state.image.Reset();
    state.viewAddress = nullptr;
    state.ntHeadersOffset = -1;
    state.sectionTableOffset = 0;
    state.fileSize = 0;
    state.isOpened = 0;
    state.filePath.clear();
}

std::string OutsideFileText(const OutsideFile& failure) {
    return "Truncated PE structure: " + failure.structure() + " at file offset " + FormatHex8(failure.offset()) +
           " needs " + FormatUDec64(failure.length()) + " bytes, file size is " + FormatUDec64(failure.file_size());
}

DosHeader ReadDosHeader(const PeFileState& state) { return state.reader().Read<DosHeader>(0, "DOS header"); }

FileHeader ReadFileHeader(const PeFileState& state) {
    const int64_t nt = state.ntHeadersOffset;
    if (nt < 0) throw OutsideFile("file header", 0, sizeof(FileHeader), state.fileSize);
    return state.reader().Read<FileHeader>(static_cast<uint64_t>(nt) + kFileHeaderOffset, "file header");
}

uint64_t OptionalHeaderOffset(const PeFileState& state) {
    return static_cast<uint64_t>(state.ntHeadersOffset) + kOptionalHeaderOffset;
}

OptionalHeader64 ReadOptionalHeaderFields(const PeFileState& state) {
    constexpr uint64_t kFieldsSize = kDataDirectoryOffset - kOptionalHeaderOffset;
    static_assert(offsetof(OptionalHeader64, DataDirectory) == kFieldsSize);
    if (state.ntHeadersOffset < 0) throw OutsideFile("optional header", 0, kFieldsSize, state.fileSize);
    const std::string_view bytes = state.reader().Bytes(OptionalHeaderOffset(state), kFieldsSize, "optional header");
    OptionalHeader64 header{};
    std::memcpy(&header, bytes.data(), bytes.size());
    return header;
}

DataDirectory ReadDataDirectory(const PeFileState& state, uint32_t index) {
    const uint64_t offset = static_cast<uint64_t>(state.ntHeadersOffset) + kDataDirectoryOffset +
                            static_cast<uint64_t>(index) * sizeof(DataDirectory);
    return state.reader().Read<DataDirectory>(offset, "data directory");
}

uint64_t ReadImageBase(const PeFileState& state) { return TARNWICK_OPTIONAL_FIELD(state, ImageBase); }

DataDirectory ReadDirectorySlot(const PeFileState& state, DirectoryIndex index) {
    constexpr uint32_t kUsualSlots = 16;
    const uint32_t count = TARNWICK_OPTIONAL_FIELD(state, NumberOfRvaAndSizes);
    if (index >= std::min(count, kUsualSlots)) return DataDirectory{0, 0};
    return ReadDataDirectory(state, index);
}

SectionHeader ReadSectionHeader(const PeFileState& state, uint32_t index) {
    const uint64_t offset = state.sectionTableOffset + static_cast<uint64_t>(index) * sizeof(SectionHeader);
    return state.reader().Read<SectionHeader>(offset, "section header");
}

std::vector<SectionHeader> ReadSectionTable(const PeFileState& state) {
    const uint16_t count = ReadFileHeader(state).NumberOfSections;
    if (count == 0) return {};  // an empty table reads nothing, wherever it would start
    // Check the whole table first so that a huge count fails before any work.
    if (!state.reader().Contains(state.sectionTableOffset, uint64_t{count} * sizeof(SectionHeader)))
        throw OutsideFile("section table", state.sectionTableOffset, uint64_t{count} * sizeof(SectionHeader),
                          state.fileSize);
    std::vector<SectionHeader> sections;
    sections.reserve(count);
    for (uint32_t i = 0; i < count; ++i) sections.push_back(ReadSectionHeader(state, i));
    return sections;
}

std::string SectionName(const SectionHeader& section) {
    return std::string(section.Name, strnlen(section.Name, sizeof section.Name));
}

}  // namespace tarnwick

#include "pe/file_layout.h"

#include <algorithm>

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

}  // namespace tarnwick

// The one opened PE32+ file and the reads of its headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pe/byte_reader.h"
#include "pe/pe_structs.h"
#include "platform/file_io.h"

namespace tarnwick {

// Process-wide state of the opened file; read or changed only under the
// request mutex. The file's bytes are held in our own memory from a
// successful Open until Close, the next Open or shutdown.
struct PeFileState {
    platform::FileImage image;         // the whole file (stands for handle, mapping and view)
    const uint8_t* viewAddress = nullptr;
    uint64_t fileSize = 0;             // low 32 bits of the size on disk
    int64_t ntHeadersOffset = -1;      // e_lfanew; -1 when no file is open
    uint64_t sectionTableOffset = 0;   // NT headers + 24 + SizeOfOptionalHeader
    int isOpened = 0;
    std::string filePath;              // exactly as the client sent it

    ByteReader reader() const { return ByteReader(viewAddress, isOpened ? fileSize : 0); }
};

PeFileState& FileState();

// How Open reads a file: set once at start-up (--max-file-size, --verbose).
struct OpenSettings {
    uint64_t maxFileBytes = 0;  // larger files fail with "Failed to open the file"; 0: no limit
    bool progress = false;      // a console line per 256 MiB read
};
OpenSettings& OpenConfiguration();

// Releases the opened file (if any) and empties the state.
void ReleaseFile(PeFileState& state);

// Header reads of the opened file. Each throws OutsideFile when the
// structure runs past the end of the file.
DosHeader ReadDosHeader(const PeFileState& state);
FileHeader ReadFileHeader(const PeFileState& state);
uint64_t OptionalHeaderOffset(const PeFileState& state);
// The optional header's fields before its data directory slots (the slots
// are left zero), for the reports that show them all (NtHead,
// OptionalDataDirectory). Other reports read the fields they use one by one
// (ReadOptionalField) and directory slots through ReadDirectorySlot.
OptionalHeader64 ReadOptionalHeaderFields(const PeFileState& state);

// One field of the optional header, read alone through the bounded reader
// (`offset` from the start of the optional header, e.g.
// offsetof(OptionalHeader64, ImageBase)). Reports read exactly the fields
// they use, so a field that lies outside the file fails only the reports
// that need it. `what` names the field in the truncated-structure text.
template <typename T>
T ReadOptionalField(const PeFileState& state, uint64_t offset, const char* what) {
    if (state.ntHeadersOffset < 0) throw OutsideFile(what, 0, sizeof(T), state.fileSize);
    return state.reader().Read<T>(OptionalHeaderOffset(state) + offset, what);
}
#define TARNWICK_OPTIONAL_FIELD(state, Field)                                                   \
    ::tarnwick::ReadOptionalField<decltype(::tarnwick::OptionalHeader64::Field)>(               \
        (state), offsetof(::tarnwick::OptionalHeader64, Field), "optional header " #Field)

uint64_t ReadImageBase(const PeFileState& state);

// Data directory slot `index` as it stands in the file (slots beyond 16
// follow the usual 16), whatever NumberOfRvaAndSizes says. Only
// OptionalDataDirectory, which lists the slots the count names, reads this.
DataDirectory ReadDataDirectory(const PeFileState& state, uint32_t index);

// Data directory slot `index` as every report that reads a directory sees
// it: a slot at an index at or beyond NumberOfRvaAndSizes (read as the
// unsigned 32-bit count, capped at 16) is absent and reads as RVA 0, Size 0
// without touching the bytes where it would lie (they belong to the section
// table or to nothing). Reads NumberOfRvaAndSizes and the one slot.
DataDirectory ReadDirectorySlot(const PeFileState& state, DirectoryIndex index);

// Section header `index` (0-based) of the table at sectionTableOffset.
SectionHeader ReadSectionHeader(const PeFileState& state, uint32_t index);
std::vector<SectionHeader> ReadSectionTable(const PeFileState& state);

// The section name as text: up to 8 bytes, cut at the first zero byte.
std::string SectionName(const SectionHeader& section);

}  // namespace tarnwick

// The one opened PE32+ file and the reads of its headers.
#pragma once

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
OptionalHeader64 ReadOptionalHeader(const PeFileState& state);
uint64_t OptionalHeaderOffset(const PeFileState& state);
// The optional header's fields before its data directory slots (the slots
// are left zero), for reports that read no directory.
OptionalHeader64 ReadOptionalHeaderFields(const PeFileState& state);

// Data directory slot `index` (slots beyond 16 follow the usual 16 in the file).
DataDirectory ReadDataDirectory(const PeFileState& state, uint32_t index);

// Section header `index` (0-based) of the table at sectionTableOffset.
SectionHeader ReadSectionHeader(const PeFileState& state, uint32_t index);
std::vector<SectionHeader> ReadSectionTable(const PeFileState& state);

// The section name as text: up to 8 bytes, cut at the first zero byte.
std::string SectionName(const SectionHeader& section);

}  // namespace tarnwick

// The debug directory: its entries as stored, and the CodeView record
// (the program database reference) that a CODEVIEW entry's data holds.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "pe/byte_reader.h"
#include "pe/pe_file_state.h"

namespace tarnwick {

// IMAGE_DEBUG_DIRECTORY.
struct DebugDirectoryEntry {
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t Type;
    uint32_t SizeOfData;
    uint32_t AddressOfRawData;
    uint32_t PointerToRawData;
};
static_assert(sizeof(DebugDirectoryEntry) == 28);

inline constexpr uint32_t kDebugTypeCodeView = 2;

// What a CODEVIEW entry's data (SizeOfData bytes at PointerToRawData) holds.
enum class CodeViewKind {
    kOutsideFile,  // the data does not lie in the file, or PointerToRawData is 0
    kTooShort,     // shorter than its 4-byte signature
    kRsds,         // "RSDS": GUID, age, path
    kNb10,         // "NB10": offset, signature, age, path
    kOther,        // another signature, or an RSDS or NB10 record shorter than its fixed part
};

struct CodeViewRecord {
    CodeViewKind kind = CodeViewKind::kOutsideFile;
    std::string signature;           // the first four bytes (kOther)
    std::array<uint8_t, 16> guid{};  // kRsds, as stored
    uint32_t pdb_signature = 0;      // kNb10
    uint32_t age = 0;                // kRsds, kNb10
    std::string path;                // kRsds, kNb10: up to its zero byte or the record's end
};

// The record of a CODEVIEW entry; reads nothing outside the file.
CodeViewRecord ReadCodeView(const ByteReader& file, const DebugDirectoryEntry& entry);

// The entries of a debug directory table of `size` bytes at file offset
// `offset` (size / 28 entries, a rest ignored); throws
// OutsideFile("debug directory") when the table leaves the file.
inline ByteReader::ArrayView<DebugDirectoryEntry> DebugEntries(const ByteReader& file, uint64_t offset,
                                                               uint64_t size) {
    return file.Array<DebugDirectoryEntry>(offset, size / sizeof(DebugDirectoryEntry), "debug directory");
}

}  // namespace tarnwick

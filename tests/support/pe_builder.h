// Builds PE32+ (or, after MakePe32(), PE32) files byte by byte for tests.
//
//   PeBuilder pe;                                   // a minimal valid PE32+ (no sections)
//   pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
//   pe.SetDirectory(kDirImport, 0x2000, 0x28);
//   pe.PutAtRva(0x1000, {0xC3});                    // bytes placed through the section table
//   pe.PatchU32(0x3C, 0x7FFFFFFF);                  // any byte, after layout
//   std::string path = WriteTempFile(pe.Build());
//
// Header fields are plain structs (`dos`, `file`, `optional`) that tests edit
// directly. Unless `keep_counts` is set, Build() fills NumberOfSections from
// the sections added.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe/pe_structs.h"

namespace tarnwick::test {

using Bytes = std::vector<uint8_t>;

class PeBuilder {
public:
    PeBuilder();

    DosHeader dos{};
    FileHeader file{};
    OptionalHeader64 optional{};
    std::vector<SectionHeader> sections;
    bool keep_counts = false;       // leave file.NumberOfSections as set by the test
    bool pe32 = false;              // write `optional` in the PE32 layout (its values cut to 32 bits)
    uint32_t base_of_data = 0;      // the PE32 layout's BaseOfData
    int64_t file_size = -1;         // >= 0: pad or cut the built file to this size

    PeBuilder& AddSection(const std::string& name, uint32_t virtual_address, uint32_t virtual_size,
                          uint32_t raw_pointer, uint32_t raw_size, uint32_t characteristics);
    PeBuilder& SetDirectory(unsigned index, uint32_t rva, uint32_t size);
    // An i386 PE32 file: magic 0x10B, a 224-byte optional header, image base 0x400000.
    PeBuilder& MakePe32();

    // Raw bytes at a file offset, applied after the headers and sections are laid out.
    PeBuilder& Patch(uint64_t offset, const Bytes& bytes);
    PeBuilder& PatchU16(uint64_t offset, uint16_t value);
    PeBuilder& PatchU32(uint64_t offset, uint32_t value);
    PeBuilder& PatchU64(uint64_t offset, uint64_t value);
    PeBuilder& PatchString(uint64_t offset, const std::string& text);  // with its terminating zero

    // Bytes at an RVA, placed at the file offset the section table gives it
    // (through SizeOfRawData). Fails the test if no section holds the RVA.
    PeBuilder& PutAtRva(uint32_t rva, const Bytes& bytes);
    PeBuilder& PutU16AtRva(uint32_t rva, uint16_t value);
    PeBuilder& PutU32AtRva(uint32_t rva, uint32_t value);
    PeBuilder& PutU64AtRva(uint32_t rva, uint64_t value);
    PeBuilder& PutStringAtRva(uint32_t rva, const std::string& text);  // with its terminating zero

    // File offset of an RVA through the section table, or UINT64_MAX.
    uint64_t FileOffsetOf(uint32_t rva) const;

    // File offsets of the header parts.
    uint64_t NtOffset() const { return static_cast<uint64_t>(dos.e_lfanew); }
    uint64_t SectionTableOffset() const { return NtOffset() + 24 + file.SizeOfOptionalHeader; }
    // File offset of the first data directory slot.
    uint64_t DirectoryTableOffset() const { return NtOffset() + 24 + (pe32 ? 96 : 112); }

    Bytes Build() const;

private:
    struct PatchEntry {
        uint64_t offset;
        Bytes bytes;
    };
    std::vector<PatchEntry> patches_;
};

Bytes LittleEndian(uint64_t value, unsigned width);

// Writes bytes to a new file in this test program's temporary directory and
// returns its path. `name` is optional (a unique name is made).
std::string WriteTempFile(const Bytes& bytes, const std::string& name = "");
std::string WriteTempText(const std::string& text, const std::string& name = "");

// This test program's temporary directory (removed at exit).
const std::string& TempDir();

}  // namespace tarnwick::test

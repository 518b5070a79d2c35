/*
 * Decodes the base relocation table from the opened file and writes parts of it into cJSON
 * objects. Control runs from the table to its blocks to their entries: ReadRelocTable locates the
 * directory, ReadRelocBlock decodes the header at a given file offset, and ReadRelocEntry uses
 * that block's offset and page RVA to decode one entry. The Add functions only format what these
 * have read.
 */
#include "reports/reloc_walk.h"

#include "pe/json_out.h"
#include "pe/section_lookup.h"

namespace tarnwick {

// For an absent directory the image base and file offset keep the defaults of RelocTable, so test
// present() before using them.
RelocTable ReadRelocTable(const PeFileState& file) {
    RelocTable table;
    const DataDirectory dir = ReadDirectorySlot(file, kDirBaseReloc);
    table.dir_rva = dir.VirtualAddress;
    table.dir_size = dir.Size;
    if (!table.present()) return table;  // path C needs nothing else
    table.image_base = ReadImageBase(file);
    table.dir_foa = RvaToFileOffset(file, dir.VirtualAddress);
    return table;
}

RelocBlock ReadRelocBlock(const PeFileState& file, uint64_t foa, uint32_t index) {
    const ByteReader reader = file.reader();
    // The result is unused: the call asks for all 8 header bytes as one range before the two
    // fields are read separately.
    reader.Bytes(foa, 8, "relocation block header");
    RelocBlock block;
    block.index = index;
    block.foa = foa;
    block.page_rva = reader.U32(foa, "relocation block header");
    block.size = reader.U32(foa + 4, "relocation block header");
    // A size below 8 cannot hold the header, and subtracting 8 from it would wrap to a huge count.
    // Size 12 gives (12 - 8) / 2 = 2 entries; an odd last byte is ignored.
    if (block.size >= 8) {
        reader.Bytes(foa, block.size, "relocation block");
        block.entry_count = (block.size - 8) / 2;
    }
    return block;
}

RelocEntry ReadRelocEntry(const PeFileState& file, const RelocBlock& block, uint32_t i) {
    const ByteReader reader = file.reader();
    // Here i counts from 0 while the reported index counts from 1. The 8 skips the header: i = 2
    // in a block at 0x600 reads at 0x60C.
    const uint16_t raw = reader.U16(block.foa + 8 + uint64_t{i} * 2, "relocation entry");
    RelocEntry entry;
    entry.index = i + 1;
    // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 splits into type
    // 10 and offset 0x123, which with page RVA 0x1000 targets 0x1123.
    entry.type = static_cast<uint16_t>(raw >> 12);
    entry.offset = static_cast<uint16_t>(raw & 0xFFF);
    entry.target_rva = block.page_rva + entry.offset;  // 32-bit, as the RVA field itself
    entry.target_foa = RvaToFileOffset(file, entry.target_rva);
    if (entry.target_foa != kNotFound) entry.stored = reader.Try<uint64_t>(entry.target_foa);
    return entry;
}

void AddRelocBases(cJSON* info, const RelocTable& table) {
    AddHexDec(info, "original_image_base", table.image_base);
    AddHexDec(info, "simulated_new_base", table.image_base + kRebaseDelta);
}

void AddRelocDirectory(cJSON* info, const RelocTable& table) {
    AddHexDec(info, "reloc_dir_rva", table.dir_rva);
    AddHexDec(info, "reloc_dir_foa", table.dir_foa);
    AddHexDec(info, "reloc_dir_size", table.dir_size);
}

void AddRelocValues(cJSON* object, const RelocEntry& entry, const char* stored_stem, const char* relocated_stem) {
    if (entry.stored) {
        AddHexDec(object, stored_stem, *entry.stored);
        // Adds the same delta as the simulated base, so the value and the image move by the same
        // distance.
        AddHexDec(object, relocated_stem, *entry.stored + kRebaseDelta);
    } else if (entry.target_foa == kNotFound) {
        AddString(object, "warning", "The relocation target lies in no section's raw data, no stored value to read");
    } else {
        AddString(object, "warning",
                  "Fewer than 8 bytes of the file remain at the relocation target, no stored value to read");
    }
}

}  // namespace tarnwick

/*
 * Decodes the base relocation directory in stages: ReadRelocTable locates it, ReadRelocBlocks
 * walks its block headers, and ReadRelocEntry decodes one entry of a returned block. No state is
 * kept between calls, so a table or block must be used with the file it came from.
 */
#include "pe/reloc_walk.h"

namespace tarnwick {

RelocTable ReadRelocTable(const PeFileState& file) {
    RelocTable table;
    const DataDirectory dir = file.headers.Directory(kDirBaseReloc);
    table.dir_rva = dir.VirtualAddress;
    table.dir_size = dir.Size;
    if (!table.present()) return table;  // the "not found" answers need nothing else
    table.image_base = file.headers.ImageBase();
    table.dir_foa = file.headers.RvaToOffset(dir.VirtualAddress);
    return table;
}

RelocBlock ReadRelocBlock(const PeFileState& file, uint64_t foa, uint32_t index) {
    const ByteReader reader = file.reader();
    // Checks all 8 bytes at once, so a header cut in its second half fails as a whole header, not
    // as one field.
    reader.Bytes(foa, 8, "relocation block header");
    RelocBlock block;
    block.index = index;
    block.foa = foa;
    block.page_rva = reader.U32(foa, "relocation block header");
    block.size = reader.U32(foa + 4, "relocation block header");
    // Below 8 the unsigned subtraction would wrap. A size of 12 gives 2 entries, and so does 13,
    // as the division drops the odd byte.
    if (block.size >= 8) {
        reader.Bytes(foa, block.size, "relocation block");
        block.entry_count = (block.size - 8) / 2;
    }
    return block;
}

std::vector<RelocBlock> ReadRelocBlocks(const PeFileState& file, const RelocTable& table) {
    std::vector<RelocBlock> blocks;
    if (!table.dir_foa) return blocks;
    const ByteReader reader = file.reader();
    // `walked`: bytes of the directory before the current block.
    for (uint64_t walked = 0; walked < table.dir_size;) {  // (b) the end of the directory
        const uint64_t foa = *table.dir_foa + walked;
        if (!reader.Contains(foa, 8)) break;  // (c) the header would leave the file
        const RelocBlock block = ReadRelocBlock(file, foa, static_cast<uint32_t>(blocks.size() + 1));
        if (block.size == 0) break;  // (a) the terminating block
        // Sizes 1 to 7 are stored before the next test ends the walk.
        blocks.push_back(block);
        if (block.size < 8) break;
        walked += block.size;
    }
    return blocks;
}

RelocEntry ReadRelocEntry(const PeFileState& file, const RelocBlock& block, uint32_t i) {
    const ByteReader reader = file.reader();
    // `i` is not checked against entry_count here. With page_rva 0x2000, a raw value of 0xA123
    // gives type 10, offset 0x123 and target 0x2123.
    const uint16_t raw = reader.U16(block.foa + 8 + uint64_t{i} * 2, "relocation entry");
    RelocEntry entry;
    entry.index = i + 1;
    entry.type = static_cast<uint16_t>(raw >> 12);
    entry.offset = static_cast<uint16_t>(raw & 0xFFF);
    entry.target_rva = block.page_rva + entry.offset;  // 32-bit, as the RVA field itself
    entry.target_foa = file.headers.RvaToOffset(entry.target_rva);
    entry.value_size = file.headers.PointerSize();
    if (entry.target_foa && reader.Contains(*entry.target_foa, entry.value_size)) {
        entry.stored = file.headers.ReadPointer(*entry.target_foa, "relocation target");
        entry.relocated = *entry.stored + kRebaseDelta;
        // Drops the carry out of 32 bits: 0xFFFF8000 + 0x10000 becomes 0x8000.
        if (file.headers.IsPe32()) entry.relocated = static_cast<uint32_t>(entry.relocated);
    }
    return entry;
}

}  // namespace tarnwick

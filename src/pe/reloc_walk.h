// The base relocation table walk shared by FixRelocPage and FixReloc.
//
// Blocks are walked from the directory's file offset, each SizeOfBlock bytes
// after the previous one. The walk ends at the first of:
//   (a) a block whose SizeOfBlock is 0;
//   (b) the end of the directory: no block that starts at or past directory
//       RVA + Size is walked (the bytes there belong to something else);
//   (c) a block header that would leave the file: the walk stops there and
//       the report gives what was walked, without an error.
// Within these bounds:
//   - a block that starts inside the directory keeps all its entries, even
//     when SizeOfBlock reaches past the directory's end; a block whose
//     SizeOfBlock bytes run past the end of the file throws OutsideFile;
//   - a block with SizeOfBlock 1 to 7 is reported with no entries and ends
//     the walk (there is no next block to find);
//   - an entry's stored value (a pointer: 4 bytes in a PE32 file, 8 in a
//     PE32+ file) is read only when its bytes lie wholly inside the file;
//     otherwise the entry carries a warning instead.
// Every block takes at least 8 bytes of the directory, so the walk is
// bounded by the directory size and by the file size.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pe/pe_file_state.h"

namespace tarnwick {

// The simulated rebase moves the image by this many bytes.
constexpr uint64_t kRebaseDelta = 0x10000;

struct RelocTable {
    uint64_t image_base = 0;
    uint32_t dir_rva = 0;
    uint32_t dir_size = 0;
    std::optional<uint64_t> dir_foa;  // file offset of dir_rva (nothing when no section holds it)

    bool present() const { return dir_rva != 0 && dir_size != 0; }
};

struct RelocBlock {
    uint32_t index = 0;        // position in the walk, from 1
    uint64_t foa = 0;          // file offset of the block header
    uint32_t page_rva = 0;     // VirtualAddress
    uint32_t size = 0;         // SizeOfBlock
    uint32_t entry_count = 0;  // (SizeOfBlock - 8) / 2; 0 below 8
};

struct RelocEntry {
    uint32_t index = 0;  // position in the block, from 1
    uint16_t type = 0;   // bits 12 to 15
    uint16_t offset = 0; // bits 0 to 11
    uint32_t target_rva = 0;
    std::optional<uint64_t> target_foa;  // nothing when no section holds the target
    uint64_t value_size = 8;        // bytes of the value at the target: the file's pointer size
    std::optional<uint64_t> stored; // the value at the target, when it lies in the file
    uint64_t relocated = 0;         // `stored` plus kRebaseDelta, wrapped to value_size bytes
};

RelocTable ReadRelocTable(const PeFileState& file);

// Every block of the table, in walk order.
std::vector<RelocBlock> ReadRelocBlocks(const PeFileState& file, const RelocTable& table);

// Entry `i` (0-based) of a block that the walk handed out.
RelocEntry ReadRelocEntry(const PeFileState& file, const RelocBlock& block, uint32_t i);

// The block header at `foa`; throws OutsideFile when the header or the block
// runs past the end of the file (the walk checks the header first).
RelocBlock ReadRelocBlock(const PeFileState& file, uint64_t foa, uint32_t index);

}  // namespace tarnwick

// What FixRelocPage and FixReloc render alike: the table's bases and
// directory, and one block with its entries under each report's own keys.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "frame/json_writer.h"

#include "pe/reloc_walk.h"

namespace tarnwick {

// The keys and type texts that differ between the two reports.
struct RelocBlockKeys {
    std::string_view block_va;                // image base + page RVA
    std::string_view entries;                 // the entry array
    std::string_view entry_index;             // an entry's position, from 1
    bool entry_foa;                           // whether an entry shows its target's file offset
    std::string_view stored;                  // stem of the value stored at the target
    std::string_view relocated;               // stem of that value after the rebase
    std::span<const std::string_view, 16> type_texts;  // by entry type
};

// "original_image_base_*" and "simulated_new_base_*", members of the open object.
void AddRelocBases(JsonWriter& info, const RelocTable& table);
// "reloc_dir_rva_*", "reloc_dir_foa_*" and "reloc_dir_size_*", members of the open object.
void AddRelocDirectory(JsonWriter& info, const RelocTable& table);
// Room in `out` for the text of `blocks` (an estimate: about 300 bytes an entry).
void ReserveRelocBlocks(JsonWriter& out, const std::vector<RelocBlock>& blocks);
// One element of the open block array: the block and all its entries. An
// entry whose target's 8 bytes are not in the file carries a "warning" in
// place of its stored and relocated values.
void AddRelocBlock(JsonWriter& blocks, const PeFileState& file, const RelocTable& table, const RelocBlock& block,
                   const RelocBlockKeys& keys);

}  // namespace tarnwick

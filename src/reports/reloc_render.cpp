/*
 * Turns decoded relocation data into JSON members for the reports that share this layout. The
 * caller opens the enclosing objects and the block array, while AddRelocBlock opens and closes the
 * block, its entry array and each entry. Entries are not held in a list: each is read from the
 * file by ReadRelocEntry just before it is written, so the file state must stay valid throughout.
 */
#include "reports/reloc_render.h"

#include "frame/json_out.h"

namespace tarnwick {
namespace {

// An entry gets either both values or one warning, so a reader of the JSON can test for the
// warning key alone.
void AddRelocValues(JsonWriter& object, const RelocEntry& entry, std::string_view stored_stem,
                    std::string_view relocated_stem) {
    if (entry.stored) {
        object.AddHexDec(stored_stem, *entry.stored);
        object.AddHexDec(relocated_stem, entry.relocated);
    } else if (!entry.target_foa) {
        object.AddString("warning", "The relocation target lies in no section's raw data, no stored value to read");
    } else {
        // Reached when the target has a file offset but too few bytes follow it; the width of the
        // value selects the text.
        object.AddString("warning", entry.value_size == 8
                                        ? "Fewer than 8 bytes of the file remain at the relocation target, no stored value to read"
                                        : "Fewer than 4 bytes of the file remain at the relocation target, no stored value to read");
    }
}

constexpr size_t kEntryTextBytes = 300;  // the JSON text of one entry, about

}  // namespace

// Sums the entries over the blocks before multiplying: 1,000 entries reserve about 300,000 bytes.
// Blocks without entries add nothing.
void ReserveRelocBlocks(JsonWriter& out, const std::vector<RelocBlock>& blocks) {
    size_t entries = 0;
    for (const RelocBlock& block : blocks) entries += block.entry_count;
    out.Reserve(entries * kEntryTextBytes);
}

void AddRelocBases(JsonWriter& info, const RelocTable& table) {
    info.AddHexDec("original_image_base", table.image_base);
    info.AddHexDec("simulated_new_base", table.image_base + kRebaseDelta);
}

void AddRelocDirectory(JsonWriter& info, const RelocTable& table) {
    info.AddHexDec("reloc_dir_rva", table.dir_rva);
    info.AddHexDec("reloc_dir_foa", ShownOffset(table.dir_foa));
    info.AddHexDec("reloc_dir_size", table.dir_size);
}

void AddRelocBlock(JsonWriter& blocks, const PeFileState& file, const RelocTable& table, const RelocBlock& block,
                   const RelocBlockKeys& keys) {
    blocks.BeginObject();
    blocks.AddUnsigned("block_index", block.index);
    blocks.AddHexDec("block_start_rva", block.page_rva);
    blocks.AddHexDec("block_foa", block.foa);
    // The block's address at the original base, not the simulated one: base 0x140000000 and page
    // RVA 0x1000 give 0x140001000.
    blocks.AddHexDec(keys.block_va, table.image_base + block.page_rva);
    blocks.AddHexDec("block_size", block.size);
    blocks.AddUnsigned("reloc_entry_count", block.entry_count);
    blocks.BeginArray(keys.entries);
    for (uint32_t i = 0; i < block.entry_count; ++i) {
        const RelocEntry entry = ReadRelocEntry(file, block, i);
        blocks.BeginObject();
        blocks.AddUnsigned(keys.entry_index, entry.index);
        blocks.AddUnsigned("entry_type", entry.type);
        // The type indexes a span of exactly 16 texts without a check here, so it must be 0 to 15.
        blocks.AddString("entry_type_desc", keys.type_texts[entry.type]);
        blocks.AddHexDec("entry_offset", entry.offset);
        blocks.AddHexDec("entry_full_rva", entry.target_rva);
        // When the report does not want this key it is left out entirely, not written as empty.
        if (keys.entry_foa) blocks.AddHexDec("entry_foa", ShownOffset(entry.target_foa));
        AddRelocValues(blocks, entry, keys.stored, keys.relocated);
        blocks.EndObject();
    }
    blocks.EndArray();
    blocks.EndObject();
}

}  // namespace tarnwick

#include "reports/reloc_render.h"

#include "frame/json_out.h"

namespace tarnwick {
namespace {

void AddRelocValues(cJSON* object, const RelocEntry& entry, const char* stored_stem, const char* relocated_stem) {
    if (entry.stored) {
        AddHexDec(object, stored_stem, *entry.stored);
        AddHexDec(object, relocated_stem, *entry.stored + kRebaseDelta);
    } else if (!entry.target_foa) {
        AddString(object, "warning", "The relocation target lies in no section's raw data, no stored value to read");
    } else {
        AddString(object, "warning",
                  "Fewer than 8 bytes of the file remain at the relocation target, no stored value to read");
    }
}

}  // namespace

void AddRelocBases(cJSON* info, const RelocTable& table) {
    AddHexDec(info, "original_image_base", table.image_base);
    AddHexDec(info, "simulated_new_base", table.image_base + kRebaseDelta);
}

void AddRelocDirectory(cJSON* info, const RelocTable& table) {
    AddHexDec(info, "reloc_dir_rva", table.dir_rva);
    AddHexDec(info, "reloc_dir_foa", ShownOffset(table.dir_foa));
    AddHexDec(info, "reloc_dir_size", table.dir_size);
}

void AddRelocBlock(cJSON* blocks, const PeFileState& file, const RelocTable& table, const RelocBlock& block,
                   const RelocBlockKeys& keys) {
    cJSON* object = AppendObject(blocks);
    AddNumber(object, "block_index", block.index);
    AddHexDec(object, "block_start_rva", block.page_rva);
    AddHexDec(object, "block_foa", block.foa);
    AddHexDec(object, keys.block_va, table.image_base + block.page_rva);
    AddHexDec(object, "block_size", block.size);
    AddNumber(object, "reloc_entry_count", block.entry_count);
    cJSON* entries = AddArray(object, keys.entries);
    for (uint32_t i = 0; i < block.entry_count; ++i) {
        const RelocEntry entry = ReadRelocEntry(file, block, i);
        cJSON* e = AppendObject(entries);
        AddNumber(e, keys.entry_index, entry.index);
        AddNumber(e, "entry_type", entry.type);
        AddString(e, "entry_type_desc", keys.type_texts[entry.type]);
        AddHexDec(e, "entry_offset", entry.offset);
        AddHexDec(e, "entry_full_rva", entry.target_rva);
        if (keys.entry_foa) AddHexDec(e, "entry_foa", ShownOffset(entry.target_foa));
        AddRelocValues(e, entry, keys.stored, keys.relocated);
    }
}

}  // namespace tarnwick

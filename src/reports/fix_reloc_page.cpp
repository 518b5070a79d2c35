// FixRelocPage: every block of the base relocation table with all its entries.
#include "pe/json_out.h"
#include "pe/section_lookup.h"
#include "platform/cp936_texts.h"
#include "reports/reloc_walk.h"
#include "server/handler_frame.h"
#include "server/handlers.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build relocation table response",
    "Unknown error, failed to parse the paging condition of the relocation table",
};

constexpr const char* kTypeTexts[16] = {
    "ABSOLUTE" CP936_LPAREN "Meaningless" CP936_RPAREN,
    "HIGH" CP936_LPAREN "High 16 bits" CP936_RPAREN,
    "LOW" CP936_LPAREN "Lower 16 bits" CP936_RPAREN,
    "HIGHLOW" CP936_LPAREN "32-bit full address" CP936_RPAREN,
    "REL32" CP936_LPAREN "Relative 32 bits" CP936_RPAREN,
    "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
    "unknown", "unknown", "unknown", "unknown", "unknown",
};

void AddBlock(cJSON* blocks, const PeFileState& file, const RelocTable& table, const RelocBlock& block) {
    cJSON* object = AppendObject(blocks);
    AddNumber(object, "block_index", block.index);
    AddHexDec(object, "block_start_rva", block.page_rva);
    AddHexDec(object, "block_foa", block.foa);
    AddHexDec(object, "block_mem_start_va", table.image_base + block.page_rva);
    AddHexDec(object, "block_size", block.size);
    AddNumber(object, "reloc_entry_count", block.entry_count);
    cJSON* entries = AddArray(object, "reloc_entries");
    for (uint32_t i = 0; i < block.entry_count; ++i) {
        const RelocEntry entry = ReadRelocEntry(file, block, i);
        cJSON* e = AppendObject(entries);
        AddNumber(e, "entry_index", entry.index);
        AddNumber(e, "entry_type", entry.type);
        AddString(e, "entry_type_desc", kTypeTexts[entry.type]);
        AddHexDec(e, "entry_offset", entry.offset);
        AddHexDec(e, "entry_full_rva", entry.target_rva);
        AddRelocValues(e, entry, "entry_raw_addr", "relocated_addr");
    }
}

}  // namespace

HandlerResult HandleFixRelocPage(const Params&) {
    return FileReport(kTexts, [](cJSON* result, const PeFileState& file) {
        const RelocTable table = ReadRelocTable(file);
        if (!table.present()) {
            cJSON* info = AddObject(result, "fix_reloc_info");
            AddString(info, "reason",
                      "No valid relocation table was found (relocation table entry RVA or size 0 in data directory "
                      "table)");
            AddNumber(info, "reloc_block_count", 0);
            AddString(result, "message", "No valid relocation table found");
            return;
        }
        if (table.dir_foa == kNotFound)
            throw ReportError("The relocation table pointer is null and cannot traverse the relocation block");

        JsonPtr info(NewObject());
        cJSON* global = AddObject(info.get(), "reloc_global_info");
        AddRelocBases(global, table);
        AddRelocDirectory(global, table);
        JsonPtr blocks(NewArray());
        const uint32_t count = WalkRelocBlocks(
            file, table, [&](const RelocBlock& block) { AddBlock(blocks.get(), file, table, block); });
        AddNumber(info.get(), "reloc_block_count", count);
        if (count > 0) {
            AddItem(info.get(), "reloc_blocks", blocks.release());
            AddString(result, "message", "Successfully resolved the paging status of the relocation table");
        } else {
            AddString(info.get(), "reason",
                      "The relocation table exists, but no relocation blocks were found (may be invalid tables)");
            AddString(result, "message", "Relocation table exists, but no relocation block was found");
        }
        AddItem(result, "fix_reloc_info", info.release());
    });
}

}  // namespace tarnwick

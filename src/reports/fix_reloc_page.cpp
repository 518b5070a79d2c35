// FixRelocPage: every block of the base relocation table with all its entries.
#include "frame/json_out.h"
#include "text/cp936_texts.h"
#include "reports/reloc_render.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

// Reports every block of the base relocation table with its entries, taking no parameter. The
// callback reads the table, stops early if it is not present, then reads all blocks before writing
// so that the message and count can come first. Reading and rendering go through the same helpers
// as the filtered report in fix_reloc.cpp, and only the texts and key names given to them differ.
constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build relocation table response",
    "Unknown error, failed to parse the paging condition of the relocation table",
};

// Indexed by relocation type, so a row's position matters. Some wording differs from the table in
// fix_reloc.cpp, such as "Meaningless" for type 0 where that one says "filling", so sharing one
// table would change a report's output.
constexpr std::string_view kTypeTexts[16] = {
    "ABSOLUTE" CP936_LPAREN "Meaningless" CP936_RPAREN,
    "HIGH" CP936_LPAREN "High 16 bits" CP936_RPAREN,
    "LOW" CP936_LPAREN "Lower 16 bits" CP936_RPAREN,
    "HIGHLOW" CP936_LPAREN "32-bit full address" CP936_RPAREN,
    "REL32" CP936_LPAREN "Relative 32 bits" CP936_RPAREN,
    "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
    "unknown", "unknown", "unknown", "unknown", "unknown",
};

// These names end up in the JSON, so changing one changes what clients have to look for.
constexpr RelocBlockKeys kBlockKeys = {"block_mem_start_va", "reloc_entries", "entry_index", false, "entry_raw_addr", "relocated_addr", kTypeTexts};

}  // namespace

HandlerResult HandleFixRelocPage(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const RelocTable table = ReadRelocTable(file);
        // A missing table is an ordinary answer, not an error. The check below is for a table that
        // is present but has no file offset.
        if (!table.present())
            return result.AddTableNotFound("fix_reloc_info",
                                           "No valid relocation table was found (relocation table entry RVA or size 0 "
                                           "in data directory table)",
                                           "reloc_block_count", "No valid relocation table found");
        if (!table.dir_foa)
            throw ReportError("The relocation table pointer is null and cannot traverse the relocation block");

        const std::vector<RelocBlock> blocks = ReadRelocBlocks(file, table);

        // Sized from the full list, since no block is filtered out here.
        ReserveRelocBlocks(result, blocks);
        result.AddString("message", blocks.empty() ? "Relocation table exists, but no relocation block was found"
                                                   : "Successfully resolved the paging status of the relocation table");
        result.BeginObject("fix_reloc_info");
        result.BeginObject("reloc_global_info");
        AddRelocBases(result, table);
        AddRelocDirectory(result, table);
        result.EndObject();
        result.AddNumber("reloc_block_count", static_cast<double>(blocks.size()));
        // An empty table gets a reason in place of the reloc_blocks array, so clients should look
        // at reloc_block_count first.
        if (blocks.empty()) {
            result.AddString("reason",
                             "The relocation table exists, but no relocation blocks were found (may be invalid tables)");
        } else {
            result.BeginArray("reloc_blocks");
            for (const RelocBlock& block : blocks) AddRelocBlock(result, file, table, block, kBlockKeys);
            result.EndArray();
        }
        result.EndObject();
    });
}

}  // namespace tarnwick

// FixReloc: the blocks of the base relocation table for one page RVA, or all.
#include <string>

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
    "Unknown error, failed to parse relocation table data",
};

constexpr const char* kTypeTexts[16] = {
    "ABSOLUTE" CP936_LPAREN "filling" CP936_RPAREN,
    "HIGH" CP936_LPAREN "High 16 bits" CP936_RPAREN,
    "LOW" CP936_LPAREN "Lower 16 bits" CP936_RPAREN,
    "HIGHLOW" CP936_LPAREN "32-bit complete" CP936_RPAREN,
    "REL32" CP936_LPAREN "32-bit relative" CP936_RPAREN,
    "unknown", "unknown", "unknown", "unknown", "unknown",
    "DIR64" CP936_LPAREN "64 bit" CP936_RPAREN,
    "unknown", "unknown", "unknown", "unknown", "unknown",
};

struct Filter {
    bool all = true;
    uint32_t page_rva = 0;

    bool Matches(const RelocBlock& block) const { return all || block.page_rva == page_rva; }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "all" or "ALL" selects every block. Anything else is a hexadecimal page RVA,
// read as the request check admitted it: leading blanks skipped, an optional
// sign, an optional "0x"/"0X", then hexadecimal digits, the value kept modulo
// 2^32 (a "-" negates it modulo 2^32, so "-1000" is 0xfffff000).
Filter ReadFilter(const std::string& param) {
    Filter filter;
    if (param == "all" || param == "ALL") return filter;
    filter.all = false;
    size_t i = 0;
    while (i < param.size() && (param[i] == ' ' || (param[i] >= '\t' && param[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < param.size() && (param[i] == '+' || param[i] == '-')) negative = param[i++] == '-';
    if (i + 2 < param.size() && param[i] == '0' && (param[i + 1] == 'x' || param[i + 1] == 'X') &&
        HexDigit(param[i + 2]) >= 0)
        i += 2;
    uint32_t value = 0;
    for (; i < param.size() && HexDigit(param[i]) >= 0; ++i) value = value * 16 + static_cast<uint32_t>(HexDigit(param[i]));
    filter.page_rva = negative ? 0u - value : value;
    return filter;
}

void AddBlock(cJSON* blocks, const PeFileState& file, const RelocTable& table, const RelocBlock& block) {
    cJSON* object = AppendObject(blocks);
    AddNumber(object, "block_index", block.index);
    AddHexDec(object, "block_start_rva", block.page_rva);
    AddHexDec(object, "block_foa", block.foa);
    AddHexDec(object, "block_va", table.image_base + block.page_rva);
    AddHexDec(object, "block_size", block.size);
    AddNumber(object, "reloc_entry_count", block.entry_count);
    cJSON* entries = AddArray(object, "reloc_entries_in_block");
    for (uint32_t i = 0; i < block.entry_count; ++i) {
        const RelocEntry entry = ReadRelocEntry(file, block, i);
        cJSON* e = AppendObject(entries);
        AddNumber(e, "entry_index_in_block", entry.index);
        AddNumber(e, "entry_type", entry.type);
        AddString(e, "entry_type_desc", kTypeTexts[entry.type]);
        AddHexDec(e, "entry_offset", entry.offset);
        AddHexDec(e, "entry_full_rva", entry.target_rva);
        AddHexDec(e, "entry_foa", entry.target_foa);
        AddRelocValues(e, entry, "entry_raw_va", "relocated_va");
    }
}

}  // namespace

HandlerResult HandleFixReloc(const Params& params) {
    const std::string param = params.empty() ? std::string() : params[0];
    const Filter filter = ReadFilter(param);
    return FileReport(kTexts, [&](cJSON* result, const PeFileState& file) {
        const RelocTable table = ReadRelocTable(file);
        if (!table.present()) {
            cJSON* info = AddObject(result, "fix_reloc_filtered_info");
            AddString(info, "reason",
                      "No valid relocation table was found (relocation table entry RVA or size 0 in data directory "
                      "table)");
            AddString(info, "requested_param", param);
            AddNumber(info, "matched_block_count", 0);
            AddString(result, "message", "No valid relocation table found");
            return;
        }
        if (table.dir_foa == kNotFound)
            throw ReportError("The relocation table pointer is null, unable to traverse the relocation data");

        JsonPtr info(NewObject());
        cJSON* global = AddObject(info.get(), "reloc_global_info");
        AddRelocBases(global, table);
        AddString(global, "requested_param", param);
        AddString(global, "param_desc", filter.all ? "Traverse all relocation data"
                                                   : "Traverse the relocation block corresponding to the specified rva");
        AddRelocDirectory(global, table);
        JsonPtr blocks(NewArray());
        uint32_t matched = 0;
        const uint32_t total = WalkRelocBlocks(file, table, [&](const RelocBlock& block) {
            if (!filter.Matches(block)) return;
            ++matched;
            AddBlock(blocks.get(), file, table, block);
        });
        AddNumber(info.get(), "total_block_count", total);
        AddNumber(info.get(), "matched_block_count", matched);
        const char* message;
        if (matched > 0) {
            AddItem(info.get(), "matched_reloc_blocks", blocks.release());
            message = filter.all ? "Complete traversal of all relocation data"
                                 : "The relocation data traversal of the specified RVA is completed";
        } else {
            message = filter.all ? "No relocation blocks found"
                                 : "No relocation block matching the specified RVA was found";
            AddString(info.get(), "reason", message);
        }
        AddString(result, "message", message);
        AddItem(result, "fix_reloc_filtered_info", info.release());
    });
}

}  // namespace tarnwick

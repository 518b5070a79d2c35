// FixReloc: the blocks of the base relocation table for one page RVA, or all.
#include <string>

#include "frame/json_out.h"
#include "text/cp936_texts.h"
#include "text/numbers.h"
#include "reports/reloc_render.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

// Reports the base relocation blocks selected by one request parameter, either every block or
// those of a single page RVA. ReadFilter turns the parameter into a Filter, then the callback
// reads the table, collects all blocks and copies the matching ones. Totals and directory facts
// are written before the blocks, so the selection must be complete before output starts. A table
// that is not present gives a normal answer with a reason, while a present table without a file
// offset raises ReportError.
constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build relocation table response",
    "Unknown error, failed to parse relocation table data",
};

// The index is the relocation type, the upper four bits of an entry, hence 16 rows. Entry 0xA010
// has type 10 and offset 0x010, so it takes the DIR64 row. The rows must keep their positions.
constexpr std::string_view kTypeTexts[16] = {
    "ABSOLUTE" CP936_LPAREN "filling" CP936_RPAREN,
    "HIGH" CP936_LPAREN "High 16 bits" CP936_RPAREN,
    "LOW" CP936_LPAREN "Lower 16 bits" CP936_RPAREN,
    "HIGHLOW" CP936_LPAREN "32-bit complete" CP936_RPAREN,
    "REL32" CP936_LPAREN "32-bit relative" CP936_RPAREN,
    "unknown", "unknown", "unknown", "unknown", "unknown",
    "DIR64" CP936_LPAREN "64 bit" CP936_RPAREN,
    "unknown", "unknown", "unknown", "unknown", "unknown",
};

// page_rva has a meaning only while all is false.
struct Filter {
    bool all = true;
    uint32_t page_rva = 0;

    // The comparison is exact: with a block for page 0x1000, a request for 1234 does not select
    // it. Several blocks with the same page RVA all match.
    bool Matches(const RelocBlock& block) const { return all || block.page_rva == page_rva; }
};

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
    // The increment steps over either sign, while negative becomes true only for "-".
    if (i < param.size() && (param[i] == '+' || param[i] == '-')) negative = param[i++] == '-';
    // The prefix is skipped only when a hexadecimal digit follows it. For a bare "0x" the loop
    // below reads the 0, stops at the x and gives 0.
    if (i + 2 < param.size() && param[i] == '0' && (param[i + 1] == 'x' || param[i + 1] == 'X') &&
        DigitValue(param[i + 2]) < 16)
        i += 2;
    uint32_t value = 0;
    // Reading stops at the first character that is not a digit, so "1000zz" gives 0x1000. Unsigned
    // arithmetic drops the high bits: "100001000" also gives 0x1000.
    for (; i < param.size() && DigitValue(param[i]) < 16; ++i) value = value * 16 + static_cast<uint32_t>(DigitValue(param[i]));
    filter.page_rva = negative ? 0u - value : value;
    return filter;
}

constexpr RelocBlockKeys kBlockKeys = {"block_va", "reloc_entries_in_block", "entry_index_in_block", true, "entry_raw_va", "relocated_va", kTypeTexts};

}  // namespace

HandlerResult HandleFixReloc(RequestContext& context, const Params& params) {
    // Without a parameter the text is empty, which ReadFilter reads as page RVA 0 and not as
    // "all".
    const std::string param = params.empty() ? std::string() : params[0];
    const Filter filter = ReadFilter(param);
    // param and filter are captured by reference, so the callback must run before this handler
    // returns.
    return FileReport(context, kTexts, [&](JsonWriter& result, const PeFileState& file) {
        const RelocTable table = ReadRelocTable(file);
        if (!table.present()) {
            result.BeginObject("fix_reloc_filtered_info");
            result.AddString("reason",
                             "No valid relocation table was found (relocation table entry RVA or size 0 in data "
                             "directory table)");
            result.AddString("requested_param", param);
            result.AddNumber("matched_block_count", 0);
            result.EndObject();
            result.AddString("message", "No valid relocation table found");
            return;
        }
        if (!table.dir_foa)
            throw ReportError("The relocation table pointer is null, unable to traverse the relocation data");

        // All blocks are read even for a single page, because total_block_count covers the whole
        // table.
        const std::vector<RelocBlock> blocks = ReadRelocBlocks(file, table);
        std::vector<RelocBlock> matched;
        for (const RelocBlock& block : blocks)
            if (filter.Matches(block)) matched.push_back(block);

        const char* message;
        // Chosen once because an empty selection uses the same text twice, as the message and as
        // the reason.
        if (!matched.empty()) {
            message = filter.all ? "Complete traversal of all relocation data"
                                 : "The relocation data traversal of the specified RVA is completed";
        } else {
            message = filter.all ? "No relocation blocks found"
                                 : "No relocation block matching the specified RVA was found";
        }
        ReserveRelocBlocks(result, matched);
        result.AddString("message", message);
        result.BeginObject("fix_reloc_filtered_info");
        result.BeginObject("reloc_global_info");
        AddRelocBases(result, table);
        result.AddString("requested_param", param);
        result.AddString("param_desc", filter.all ? "Traverse all relocation data"
                                                  : "Traverse the relocation block corresponding to the specified rva");
        AddRelocDirectory(result, table);
        result.EndObject();
        result.AddNumber("total_block_count", static_cast<double>(blocks.size()));
        result.AddNumber("matched_block_count", static_cast<double>(matched.size()));
        // The output holds either a reason or the block array, so a client never gets an empty
        // matched_reloc_blocks.
        if (matched.empty()) {
            result.AddString("reason", message);
        } else {
            result.BeginArray("matched_reloc_blocks");
            for (const RelocBlock& block : matched) AddRelocBlock(result, file, table, block, kBlockKeys);
            result.EndArray();
        }
        result.EndObject();
    });
}

}  // namespace tarnwick

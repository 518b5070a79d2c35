// Interface "StringTable": every RT_STRING block's strings as (string ID,
// language, text), read by triage/string_block_walk.h.
#include "frame/handler_frame.h"
#include "frame/json_out.h"
#include "triage/resource_leaves.h"
#include "triage/string_block_walk.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build string table response",
    "Unknown error, failed to parse the string table",
};

// Writes one block's strings and adds their number to `total`, which the caller keeps across
// blocks. `base` is the file offset of the resource, as string offsets count from the start of the
// block's bytes. Without `first_id` the string_id key is left out, while index_in_block still
// tells the entries apart.
void AddStrings(JsonWriter& out, uint64_t base, std::optional<uint32_t> first_id, const StringBlock& block,
                uint64_t& total) {
    out.AddUnsigned("string_count", block.strings.size());
    out.BeginArray("strings");
    for (const BlockString& string : block.strings) {
        out.BeginObject();
        if (first_id) out.AddHexDec("string_id", *first_id + string.index);
        out.AddUnsigned("index_in_block", string.index);
        out.AddHexDec("offset", base + string.offset);
        out.AddUnsigned("length", string.length);
        out.AddString("text", string.text);
        if (string.cut) out.AddString("warning", "The resource ends before the string does; text cut there");
        out.EndObject();
    }
    out.EndArray();
    total += block.strings.size();
}

}  // namespace

HandlerResult HandleStringTable(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const auto leaves = ResourceLeaves(file);
        if (!leaves) return AddNoResourceTable(result, "string_table_info", "block_count");
        const std::vector<ResourceLeaf> blocks = LeavesOfType(*leaves, kRtString);
        result.AddString("message", blocks.empty() ? "No string table resource" : "String table parsed successfully");
        result.BeginObject("string_table_info");
        result.AddUnsigned("block_count", blocks.size());
        uint64_t total = 0;
        result.BeginArray("blocks");
        for (const ResourceLeaf& leaf : blocks) {
            result.BeginObject();
            AddLeafPlace(result, leaf);
            std::optional<uint32_t> first_id;
            if (!leaf.name.named && leaf.name.id != 0) {
                // Blocks are numbered from 1 and string IDs from 0: with sixteen strings to a
                // block, block 7 begins at ID (7 - 1) * 16 = 96. The test for 0 above also keeps
                // the unsigned subtraction from wrapping.
                first_id = (uint32_t{leaf.name.id} - 1) * kStringsPerBlock;
            } else {
                result.AddString("warning", "Block is not named by an ID from 1 up; its string IDs are unknown");
            }
            if (const auto bytes = LeafBytes(file, leaf)) {
                const StringBlock block = WalkStringBlock(*bytes);
                // A short block is a warning, not an error: the strings it did yield are still
                // listed below.
                if (block.short_block)
                    result.AddString("block_warning", "The resource ends before the block's sixteenth string");
                AddStrings(result, *leaf.data_foa, first_id, block, total);
            } else {
                result.AddString("block_warning", "Resource data lies outside the file");
                // An empty block keeps string_count and strings in the reply, so a block without
                // data has the same list keys as the others. The base of 0 has no effect, as there
                // is no string to place.
                AddStrings(result, 0, first_id, StringBlock{}, total);
            }
            result.EndObject();
        }
        result.EndArray();
        // Written after the list because the sum is known once the last block has been walked.
        result.AddUnsigned("string_count", total);
        result.EndObject();
    });
}

}  // namespace tarnwick

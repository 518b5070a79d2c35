// Interface "RichHeader": the linker's Rich header, unmasked, with its
// checksum recomputed.
#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "pe/rich_walk.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build Rich header response",
    "Unknown error, failed to parse the Rich header",
};

}  // namespace

HandlerResult HandleRichHeader(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const std::optional<RichHeader> rich = FindRichHeader(file);
        // A file without a Rich header is a normal result, not an error: the reply gives the
        // reason and a count of 0, has no entries array and ends here, so rich holds a value from
        // here on.
        if (!rich) {
            result.BeginObject("rich_header_info");
            result.AddString("reason",
                             "Rich header not found (no \"Rich\" marker with a matching \"DanS\" between the DOS stub "
                             "and the NT headers)");
            result.AddUnsigned("entry_count", 0);
            result.EndObject();
            result.AddString("message", "Rich header not found");
            return;
        }
        const uint32_t computed = RichChecksum(file, *rich);
        result.AddString("message", "Rich header parsed successfully");
        result.BeginObject("rich_header_info");
        result.AddHexDec("dans_offset", rich->dans_offset);
        result.AddHexDec("rich_offset", rich->rich_offset);
        result.AddHexDec("xor_key", rich->key);
        result.AddHexDec("rich_checksum_computed", computed);
        // The key that masks the entries is also the checksum the linker stored, so the header is
        // valid when the recomputed value equals it. A mismatch is only reported; the entries are
        // listed all the same.
        result.AddBool("rich_checksum_valid", computed == rich->key);
        result.AddUnsigned("entry_count", rich->entries.size());
        result.BeginArray("entries");
        uint64_t index = 0;
        for (const RichEntry& e : rich->entries) {
            result.BeginObject();
            // Counts from 1, as the increment comes before the value is used: with two entries the
            // last index is 2, equal to entry_count.
            result.AddUnsigned("entry_index", ++index);
            result.AddHexDec("entry_offset", e.offset);
            result.AddHexDec("product_id", e.product_id);
            result.AddHexDec("build", e.build);
            result.AddHexDec("count", e.count);
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick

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
    return FileReport(context, kTexts, [](cJSON* result, const PeFileState& file) {
        const std::optional<RichHeader> rich = FindRichHeader(file);
        if (!rich) {
            cJSON* info = AddObject(result, "rich_header_info");
            AddString(info, "reason",
                      "Rich header not found (no \"Rich\" marker with a matching \"DanS\" between the DOS stub and "
                      "the NT headers)");
            AddUnsigned(info, "entry_count", 0);
            AddString(result, "message", "Rich header not found");
            return;
        }
        JsonPtr info(NewObject());
        AddHexDec(info.get(), "dans_offset", rich->dans_offset);
        AddHexDec(info.get(), "rich_offset", rich->rich_offset);
        AddHexDec(info.get(), "xor_key", rich->key);
        const uint32_t computed = RichChecksum(file, *rich);
        AddHexDec(info.get(), "rich_checksum_computed", computed);
        AddBool(info.get(), "rich_checksum_valid", computed == rich->key);
        AddUnsigned(info.get(), "entry_count", rich->entries.size());
        cJSON* entries = AddArray(info.get(), "entries");
        uint64_t index = 0;
        for (const RichEntry& e : rich->entries) {
            cJSON* entry = AppendObject(entries);
            AddUnsigned(entry, "entry_index", ++index);
            AddHexDec(entry, "entry_offset", e.offset);
            AddHexDec(entry, "product_id", e.product_id);
            AddHexDec(entry, "build", e.build);
            AddHexDec(entry, "count", e.count);
        }
        AddString(result, "message", "Rich header parsed successfully");
        AddItem(result, "rich_header_info", info.release());
    });
}

}  // namespace tarnwick

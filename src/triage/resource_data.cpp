// Interface "ResourceData": every resource leaf with its place, SHA-256,
// entropy, first bytes and the type its first bytes show; or the leaves one
// selection (type, name, language) names, optionally with a stretch of their
// bytes as hexadecimal text.
#include <algorithm>
#include <string_view>
#include <vector>

#include "frame/handler_frame.h"
#include "frame/json_out.h"
#include "platform/digest.h"
#include "text/numbers.h"
#include "triage/byte_content.h"
#include "triage/resource_data.h"
#include "triage/resource_leaves.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build resource data response",
    "Unknown error, failed to parse the resource data",
};

// A selection's level matches "*", a name, or an ID as a number.
bool Matches(const ResourceKey& key, const std::string& wanted) {
    if (wanted == kAnyResourceKey) return true;
    // A named key is compared by its code-page-936 text, case included, and never as a number: the
    // selection 5 finds ID 5 or a resource literally named 5.
    if (key.named) return key.name == wanted;
    int64_t id = 0;
    // Text that does not parse as a number matches no ID. The comparison is made in 64 bits, so
    // 65537 is not taken for ID 1.
    return ParseNumberParam(wanted, id) && id == key.id;
}

// An empty list selects every leaf; any other list must hold at least three entries, because the
// first three are read without a size check.
bool Selected(const ResourceLeaf& leaf, const Params& params) {
    return params.empty() ||
           (Matches(leaf.type, params[0]) && Matches(leaf.name, params[1]) && Matches(leaf.language, params[2]));
}

}  // namespace

HandlerResult HandleResourceData(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&params](JsonWriter& result, const PeFileState& file) {
        const auto all = ResourceLeaves(file);
        // A file without a resource table gets its own reply; a table in which nothing matches
        // still gets the full reply, with a count of 0 and an empty array.
        if (!all) return AddNoResourceTable(result, "resource_data_info", "resource_count");
        std::vector<ResourceLeaf> leaves;
        for (const ResourceLeaf& leaf : *all)
            if (Selected(leaf, params)) leaves.push_back(leaf);
        const bool stretch = params.size() == kResourceDataStretchParams;
        result.AddString("message", leaves.empty() ? "No resource matches the selection"
                                                   : "Resource data read successfully");
        result.BeginObject("resource_data_info");
        result.AddUnsigned("resource_count", leaves.size());
        result.BeginArray("resources");
        for (const ResourceLeaf& leaf : leaves) {
            result.BeginObject();
            // Written before the bytes are looked up, so a leaf outside the file is still listed,
            // with a warning in place of its digests.
            AddLeafPlace(result, leaf);
            const auto bytes = LeafBytes(file, leaf);
            result.AddBool("inside_file", bytes.has_value());
            if (bytes) {
                result.AddString("sha256", platform::HexDigestOf(platform::DigestKind::kSha256, *bytes));
                result.AddNumber("entropy", ShannonEntropy(*bytes));
                AddDetectedType(result, *bytes);
                result.AddString("head_hex", HeadHex(*bytes));
                // data_foa holds a value here because LeafBytes gives bytes only when it does.
                // std::stoull throws on text with no number, so both parameters must be numeric by
                // now.
                if (stretch)
                    AddStretch(result, *bytes, *leaf.data_foa, std::stoull(params[3]), std::stoull(params[4]));
            } else {
                result.AddString("warning", "Resource data lies outside the file");
            }
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick

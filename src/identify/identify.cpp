// Interface "Identify": what built, installs, extracts or packed the opened
// file. Each detection has its kind, name, the version and variant where the
// file states them, the rule that fired with the public source of its
// traits, and the evidence the rule saw with its file offset; then the
// overlay typed by its first bytes. A file no rule matches gets an empty list.
#include "frame/handler_frame.h"
#include "identify/identify_scan.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build identify response",
    "Unknown error, failed to identify the file",
};

// `text`, or null when the file states none.
void AddOptionalString(JsonWriter& out, std::string_view key, const std::optional<std::string>& text) {
    out.Key(key);
    if (text) out.String(*text);
    else out.Null();
}

}  // namespace

HandlerResult HandleIdentify(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const Identification found = Identify(file);
        result.AddString("message", found.detections.empty() ? "Identification completed, nothing recognised"
                                                             : "Identification completed, detections listed");
        result.BeginObject("identify_info");
        result.AddUnsigned("detection_count", found.detections.size());
        result.BeginArray("detections");
        for (const Detection& d : found.detections) {
            result.BeginObject();
            result.AddString("kind", d.kind);
            result.AddString("name", d.name);
            AddOptionalString(result, "version", d.version);
            AddOptionalString(result, "variant", d.variant);
            result.AddString("rule", d.rule);
            result.AddString("source", d.source);
            result.BeginArray("evidence");
            for (const Evidence& e : d.evidence) {
                result.BeginObject();
                result.AddString("trait", TraitText(e.trait));
                result.AddString("seen", e.seen);
                result.AddHexDec("offset", e.offset);
                result.EndObject();
            }
            result.EndArray();
            result.EndObject();
        }
        result.EndArray();
        result.BeginObject("overlay");
        if (found.overlay) {
            result.AddHexDec("overlay_offset", found.overlay->offset);
            result.AddHexDec("overlay_size", found.overlay->size);
            AddOptionalString(result, "format", found.overlay->format);
            result.AddString("first_bytes", found.overlay->first_bytes);
        } else {
            result.AddString("reason", "No overlay (the file ends where its headers, sections and data directories end)");
        }
        result.EndObject();
        result.EndObject();
    });
}

}  // namespace tarnwick

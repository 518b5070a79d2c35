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

void AddOptionalString(cJSON* object, const char* key, const std::optional<std::string>& text) {
    if (text) AddString(object, key, *text);
    else AddItem(object, key, cJSON_CreateNull());
}

}  // namespace

HandlerResult HandleIdentify(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](cJSON* result, const PeFileState& file) {
        const Identification found = Identify(file);
        JsonPtr info(NewObject());
        AddUnsigned(info.get(), "detection_count", found.detections.size());
        cJSON* list = AddArray(info.get(), "detections");
        for (const Detection& d : found.detections) {
            cJSON* detection = AppendObject(list);
            AddString(detection, "kind", d.kind);
            AddString(detection, "name", d.name);
            AddOptionalString(detection, "version", d.version);
            AddOptionalString(detection, "variant", d.variant);
            AddString(detection, "rule", d.rule);
            AddString(detection, "source", d.source);
            cJSON* evidence = AddArray(detection, "evidence");
            for (const Evidence& e : d.evidence) {
                cJSON* item = AppendObject(evidence);
                AddString(item, "trait", TraitText(e.trait));
                AddString(item, "seen", e.seen);
                AddHexDec(item, "offset", e.offset);
            }
        }
        cJSON* overlay = AddObject(info.get(), "overlay");
        if (found.overlay) {
            AddHexDec(overlay, "overlay_offset", found.overlay->offset);
            AddHexDec(overlay, "overlay_size", found.overlay->size);
            AddOptionalString(overlay, "format", found.overlay->format);
            AddString(overlay, "first_bytes", found.overlay->first_bytes);
        } else {
            AddString(overlay, "reason", "No overlay (the file ends where its headers, sections and data directories end)");
        }
        AddString(result, "message", found.detections.empty() ? "Identification completed, nothing recognised"
                                                              : "Identification completed, detections listed");
        AddItem(result, "identify_info", info.release());
    });
}

}  // namespace tarnwick

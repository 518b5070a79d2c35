// Interface "Anomalies": the findings of the anomaly scan, each with its
// fixed code, severity and description and a detail text, ordered as the
// table lists them, with a count per severity.
#include <cstring>
#include <ctime>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "triage/anomaly_scan.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build anomalies response",
    "Unknown error, failed to scan the file for anomalies",
};

// Each entry must match a severity string of the anomaly table exactly, and also names an output
// field, such as high_count. A severity missing here would still appear in finding_count and in
// the list, but in no count.
constexpr const char* kSeverities[] = {"high", "warning", "info"};

}  // namespace

HandlerResult HandleAnomalies(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [&context](JsonWriter& result, const PeFileState& file) {
        // The current time goes in as a parameter, and a header time stamp later than it gives a
        // finding.
        const AnomalyScan scan = ScanAnomalies(file, static_cast<int64_t>(std::time(nullptr)), context.cancelled);
        const std::vector<Finding>& findings = scan.findings;
        result.AddString("message", findings.empty() ? "Anomaly scan completed, no findings"
                                                     : "Anomaly scan completed, findings listed");
        result.BeginObject("anomalies_info");
        result.AddUnsigned("finding_count", findings.size());
        for (const char* severity : kSeverities) {
            uint64_t count = 0;
            // strcmp compares the characters, since == would compare two pointers; each match adds
            // 1. SeverityOf counts a lowered finding as info whatever its table entry says.
            for (const Finding& f : findings) count += std::strcmp(SeverityOf(f), severity) == 0;
            result.AddUnsigned(std::string(severity) + "_count", count);
        }
        result.BeginArray("findings");
        for (const Finding& f : findings) {
            const AnomalyText& text = TextOf(f.anomaly);
            result.BeginObject();
            result.AddString("code", text.code);
            // Taken from SeverityOf, not from text.severity, so that a lowered checksum mismatch
            // reads info here and agrees with info_count.
            result.AddString("severity", SeverityOf(f));
            result.AddString("description", text.description);
            result.AddString("detail", f.detail);
            result.EndObject();
        }
        result.EndArray();
        // Written only when sections were skipped: without it, a missing high_entropy_section
        // finding could be read as a measured result.
        if (scan.unmeasured_sections)
            result.AddString("entropy_reason",
                             "The entropy of " + FormatUDec64(scan.unmeasured_sections) +
                                 " sections was not checked: the distinct raw data ranges measured before them already "
                                 "add up to twice the file size (sections that overlap)");
        result.EndObject();
    });
}

}  // namespace tarnwick

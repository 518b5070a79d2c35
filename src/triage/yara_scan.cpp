// Interface "YaraScan": the YARA rules the server was started with
// (--yara-rules), or rule text the request carries (with --yara-client-rules),
// run over the opened file's bytes. Every matching rule with its namespace,
// tags and meta, and for each string that matched its exact match count and
// the first matches (--yara-max-matches), each with its file offset, RVA, VA
// and section where a section's raw data holds it, its length and its first
// bytes as hexadecimal.
#include <algorithm>
#include <optional>
#include <string>

#include "frame/handler_frame.h"
#include "platform/digest.h"

namespace tarnwick {
namespace {

// Rule text a request may carry with --yara-client-rules.
constexpr size_t kMaxYaraRuleTextBytes = 65536;
// Bytes of one match shown as hexadecimal (the length is always exact).
constexpr uint64_t kMaxYaraMatchBytesShown = 64;

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build YARA scan response",
    "Unknown error, failed to scan the file with YARA rules",
};

constexpr const char* kNoRulesText =
    "No YARA rules: start the server with --yara-rules PATH, or with --yara-client-rules and send rule text as the "
    "parameter";
constexpr const char* kClientRulesRefusedText =
    "Rule text in a request is refused: the server was started without --yara-client-rules";
constexpr const char* kRuleTextTooLongText = "Rule text exceeds the limit of 65536 bytes";
constexpr const char* kNoSection = "Not in any section";
constexpr const char* kSourceServer = "server";
constexpr const char* kSourceRequest = "request";

// Why a string's list is shorter than its count.
constexpr const char* kListCapText = "Only the first matches are listed (--yara-max-matches)";
// Takes precedence over kListCapText in WriteRule. A match_count reported with it is only known to
// be at least that large, so a client must not read it as a total.
constexpr const char* kScannerLimitText =
    "The scanner keeps at most 1000000 matches of one string: the count is a lower bound";

// kString leaves the switch for the final return, so each path returns a text, a value outside the
// enumeration included. With no default label, a compiler can warn when a new kind is added but
// not handled here.
constexpr const char* MetaTypeText(platform::YaraMeta::Kind kind) {
    switch (kind) {
        case platform::YaraMeta::Kind::kInteger: return "integer";
        case platform::YaraMeta::Kind::kBoolean: return "boolean";
        case platform::YaraMeta::Kind::kString: break;
    }
    return "string";
}

// Every value goes out as text, whatever its kind, and the "type" member written beside it tells
// the reader how to take it. The integer field carries booleans too: 1 becomes "true" and 0
// "false", while under kInteger the same 1 becomes "1".
std::string MetaValueText(const platform::YaraMeta& meta) {
    switch (meta.kind) {
        case platform::YaraMeta::Kind::kInteger: return std::to_string(meta.integer);
        case platform::YaraMeta::Kind::kBoolean: return meta.integer ? "true" : "false";
        case platform::YaraMeta::Kind::kString: break;
    }
    return meta.text;
}

std::string TimeoutText(unsigned seconds) {
    return "YARA scan stopped: it ran longer than the --yara-timeout of " + std::to_string(seconds) + " seconds";
}

std::string CompileFailureText(const platform::YaraCompileOutcome& compiled) {
    const std::string place = compiled.line > 0 ? "line " + std::to_string(compiled.line) + ": " : "";
    return "YARA rule text does not compile: " + place + compiled.message;
}

void WriteMatch(JsonWriter& out, const PeFileState& file, uint64_t image_base, const platform::YaraStringMatch& m) {
    out.BeginObject();
    out.AddHexDec("foa", m.offset);
    // A match may lie in the headers or behind the last section's raw data. It is still reported
    // by its file offset, but rva and va are then left out and section_name carries kNoSection.
    const std::optional<SectionHeader> section = file.headers.SectionAtOffset(m.offset);
    if (section) {
        // Relies on the two lookups agreeing: an offset that SectionAtOffset places in a section
        // must also have an RVA, as the optional is dereferenced untested.
        const uint64_t rva = *file.headers.OffsetToRva(m.offset);
        out.AddHexDec("rva", rva);
        out.AddHexDec("va", image_base + rva);
    }
    out.AddString("section_name", section ? SectionName(*section) : kNoSection);
    out.AddUnsigned("length", m.length);
    // Caps the hexadecimal text, not the reported length: a match of 200 bytes shows 64 of them as
    // 128 digits with bytes_truncated true, one of exactly 64 bytes shows them all with false.
    const uint64_t shown = std::min(m.length, kMaxYaraMatchBytesShown);
    const std::string_view bytes = file.reader().Bytes(m.offset, shown, "YARA match");
    out.AddString("bytes_hex",
                  platform::ToLowerHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    out.AddBool("bytes_truncated", shown < m.length);
    out.EndObject();
}

void WriteRule(JsonWriter& out, const PeFileState& file, uint64_t image_base, const platform::YaraRuleMatch& rule) {
    out.BeginObject();
    out.AddString("namespace", rule.rule_namespace);
    out.AddString("rule", rule.identifier);
    out.BeginArray("tags");
    for (const std::string& tag : rule.tags) out.String(tag);
    out.EndArray();
    out.BeginArray("meta");
    for (const platform::YaraMeta& meta : rule.metas) {
        out.BeginObject();
        out.AddString("identifier", meta.identifier);
        out.AddString("type", MetaTypeText(meta.kind));
        out.AddString("value", MetaValueText(meta));
        out.EndObject();
    }
    out.EndArray();
    out.BeginArray("strings");
    for (const platform::YaraStringRecord& string : rule.strings) {
        out.BeginObject();
        out.AddString("identifier", string.identifier);
        out.AddUnsigned("match_count", string.match_count);
        out.AddUnsigned("listed_count", string.matches.size());
        // The scanner's limit is tested first because both conditions can hold at once, and then
        // the reader must learn that the count itself is not exact.
        if (string.scanner_limit_reached)
            out.AddString("limit_reason", kScannerLimitText);
        else if (string.matches.size() < string.match_count)
            out.AddString("limit_reason", kListCapText);
        out.BeginArray("matches");
        for (const platform::YaraStringMatch& m : string.matches) WriteMatch(out, file, image_base, m);
        out.EndArray();
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

}  // namespace

// Picks the rules, scans, then writes the report. The refusals in this function are thrown before
// the first write to result, so none of them leaves a half-written report behind. A new check
// belongs above that first write.
HandlerResult HandleYaraScan(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&params, &context](JsonWriter& result, const PeFileState& file) {
        static const YaraScanSettings kNoSettings;  // no rules, no rule text
        // A null context.yara falls back to default settings, so the checks below need no null
        // test.
        const YaraScanSettings& settings = context.yara ? *context.yara : kNoSettings;
        if (!platform::YaraAvailable()) throw ReportError(platform::kYaraUnavailableText);
        // The shared pointer holds the rules for the length of the scan. Rule text from the
        // request replaces them below; it is not added to them.
        std::shared_ptr<const platform::YaraRules> rules = settings.rules;
        size_t rule_count = settings.rule_count;
        const bool from_request = !params.empty();
        if (from_request) {
            // Permission, then size, then compiling: refused or oversized text never reaches the
            // compiler. Exactly 65536 bytes still pass, 65537 do not.
            if (!settings.client_rules) throw ReportError(kClientRulesRefusedText);
            if (params[0].size() > kMaxYaraRuleTextBytes) throw ReportError(kRuleTextTooLongText);
            const platform::YaraCompileOutcome compiled = platform::CompileYaraText(params[0]);
            if (!compiled.rules) throw ReportError(CompileFailureText(compiled));
            rules = compiled.rules;
            rule_count = compiled.rule_count;
        }
        // Tested after the request's text had its turn: where client rules are allowed, a server
        // started without rules can still scan.
        if (!rules) throw ReportError(kNoRulesText);

        const std::string_view bytes = *file.reader().TryBytes(0, file.fileSize);
        const platform::YaraScanOutcome scan =
            platform::ScanYara(*rules, bytes, settings.timeout_seconds, settings.max_listed_matches);
        if (scan.status == platform::YaraScanStatus::kTimedOut) throw ReportError(TimeoutText(settings.timeout_seconds));
        if (scan.status == platform::YaraScanStatus::kFailed) throw ReportError(scan.failure);

        const uint64_t image_base = file.headers.OptionalFields().ImageBase;
        // No match is a success with an empty list, not an error.
        result.AddString("message", scan.matches.empty() ? "YARA scan completed, no rule matched"
                                                         : "YARA scan completed, rules matched");
        result.BeginObject("yara_scan_info");
        result.AddString("rules_source", from_request ? kSourceRequest : kSourceServer);
        result.AddUnsigned("rule_count", rule_count);
        result.AddHexDec("scanned_size", bytes.size());
        result.AddUnsigned("timeout_seconds", settings.timeout_seconds);
        result.AddUnsigned("max_listed_matches", settings.max_listed_matches);
        result.AddUnsigned("max_bytes_shown", kMaxYaraMatchBytesShown);
        result.AddUnsigned("match_count", scan.matches.size());
        result.BeginArray("matches");
        for (const platform::YaraRuleMatch& rule : scan.matches) WriteRule(result, file, image_base, rule);
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick

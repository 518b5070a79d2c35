// Interface "Strings": every run of printable ASCII and of UTF-16LE printable
// characters in the opened file, at least the minimum length long (the one
// optional parameter, 3 to 1024, default 5), with its file offset, its RVA,
// VA and section when a section's raw data holds it, its encoding and text.
// The whole file is scanned in memory; the list is written as JSON text and
// bounded by the reply cap (a longer list answers the reply-limit text).
#include <algorithm>
#include <optional>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "tools/file_stretch.h"
#include "triage/string_scan.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build strings response",
    "Unknown error, failed to scan the file for strings",
};

constexpr size_t kDefaultMinLength = 5;
// The shortest text one element can have (keys and punctuation alone).
constexpr size_t kMinElementTextBytes = 80;
constexpr char kNoSection[] = "Not in any section";

constexpr const char* EncodingText(StringEncoding encoding) {
    return encoding == StringEncoding::kAscii ? "ascii" : "utf16";
}

}  // namespace

HandlerResult HandleStrings(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&](JsonWriter& result, const PeFileState& file) {
        const size_t min_length = params.empty() ? kDefaultMinLength : static_cast<size_t>(DecimalParam(params, 0));
        const std::string_view bytes = *file.reader().TryBytes(0, file.fileSize);
        const std::vector<FoundString> found = ScanStrings(bytes, min_length, kMaxReplyTextBytes / kMinElementTextBytes);
        context.StopIfCancelled();
        const uint64_t image_base = file.headers.OptionalFields().ImageBase;
        const auto ascii_count = static_cast<uint64_t>(std::count_if(
            found.begin(), found.end(), [](const FoundString& s) { return s.encoding == StringEncoding::kAscii; }));

        result.AddString("message", found.empty() ? "String scan completed, no strings found"
                                                  : "String scan completed, strings found");
        result.BeginObject("strings_info");
        result.AddUnsigned("min_length", min_length);
        result.AddHexDec("scanned_size", bytes.size());
        result.AddUnsigned("string_count", found.size());
        result.AddUnsigned("ascii_count", ascii_count);
        result.AddUnsigned("utf16_count", found.size() - ascii_count);
        result.BeginArray("strings");
        for (const FoundString& s : found) {
            context.StopIfCancelled();
            result.BeginObject();
            result.AddHexDec("foa", s.offset);
            // The first section in table order whose raw data holds the offset.
            const std::optional<SectionHeader> section = file.headers.SectionAtOffset(s.offset);
            if (section) {
                const uint64_t rva = s.offset - section->PointerToRawData + section->VirtualAddress;
                result.AddHexDec("rva", rva);
                result.AddHexDec("va", image_base + rva);
            }
            result.AddString("section_name", section ? SectionName(*section) : kNoSection);
            result.AddString("encoding", EncodingText(s.encoding));
            result.AddUnsigned("length", s.length);
            result.AddString("text", StringText(bytes, s));
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick

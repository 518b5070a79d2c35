// Interface "SearchString": every offset in a stretch of the file on disk
// where an exact text occurs, with the virtual address of each.
#include <memory>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "tools/file_stretch.h"
#include "tools/pattern_scan.h"

namespace tarnwick {
namespace {

constexpr FailureTexts kTexts{"Memory allocation failed, unable to construct response",
                               "Unknown error, string search failed"};

// The shortest text a match element can have (see ScanPattern's bound).
constexpr size_t kMinMatchTextBytes = 100;

// ImageBase plus the RVA of the offset (0 when no section's raw data holds
// it, so headers and data behind the last section get ImageBase itself).
uint64_t MatchVa(const PeFileState& file, uint64_t image_base, uint64_t offset) {
    if (!file.isOpened || offset > 0xFFFFFFFFu) return 0;
    // With an image base of 0x140000000 and a section whose raw data starts at 0x400 and is mapped
    // at RVA 0x1000, offset 0x450 has RVA 0x1050 and so the address 0x140001050.
    return image_base + ShownRva(file.headers.OffsetToRva(offset));
}

}  // namespace

// Checks the range and the text length against the file size, reads the whole stretch into memory,
// lets ScanPattern find the positions, and only then writes the report. The file is read again
// from its path, while the addresses come from the headers held in the file state.
HandlerResult HandleSearchString(RequestContext& context, const Params& params) {
    // No opened check of its own: an empty path fails at the size query.
    return FileStateReport(context, kTexts, [&](JsonWriter& result, const PeFileState& file) {
        const int64_t start = DecimalParam(params, 0);
        const int64_t requested = DecimalParam(params, 1);
        const std::string& target = params.at(2);

        const int64_t size = OpenedFileSize(file.filePath);
        // A start equal to the size fails too, because no byte lies there; this also rejects every
        // non-negative start in an empty file.
        if (start >= size)
            throw ReportError("Start FOA (" + FormatDec64(start) + ") exceeds file size (" + FormatDec64(size) + ")");
        const Stretch stretch = ClampStretch(start, requested, size);
        // An empty target passes this test, but ScanPattern returns no positions for an empty
        // pattern, so the report then shows zero matches.
        if (target.size() > static_cast<uint64_t>(stretch.actual))
            throw ReportError("Target string length (" + FormatUDec64(target.size()) +
                              " bytes) > actual search length (" + FormatDec64(stretch.actual) + " bytes)");

        StretchStream stream;
        stream.OpenAt(file.filePath, start, "FOA");
        const auto length = static_cast<size_t>(stretch.actual);
        // The array is not initialised, and unique_ptr releases it when one of the later steps
        // throws.
        const std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]);
        const size_t got = stream.Read(buffer.get(), length);
        stream.Close();
        // A short read is an error here, because the scan covers `length` bytes and would
        // otherwise compare memory that was never filled.
        if (got < length)
            throw ReportError("Failed to read data: actually " + FormatUDec64(got) + " bytes, expected " +
                              FormatDec64(stretch.actual) + " bytes");

        BytePattern pattern;
        for (const char c : target) pattern.Add(static_cast<uint8_t>(c));
        // Overlapping matches count: "aa" in "aaaa" is found at 0, 1 and 2. The bound makes a
        // search with too many matches throw before any reply text is written.
        const std::vector<size_t> found =
            ScanPattern(buffer.get(), length, pattern, kMaxReplyTextBytes / kMinMatchTextBytes);
        // The header field is read only when an address will be shown and a PE file is open;
        // otherwise 0 serves, as MatchVa returns 0 by itself for a file that is not open.
        const uint64_t image_base =
            found.empty() || !file.isOpened
                ? 0
                : TARNWICK_OPTIONAL_FIELD_AS(file.headers, ImageBase, "optional header");

        result.AddString("message", found.empty() ? "String search completed, no matching results found"
                                                  : "String search completed, matching results found");
        result.BeginObject("string_search_info");
        result.AddString("file_path", file.filePath);
        result.BeginObject("search_config");
        result.AddString("target_string", target);
        result.AddUnsigned("target_string_len_bytes", target.size());
        // These two are the values as requested; actual_search_range below holds the ones used
        // after clamping.
        result.AddHexDec("requested_start_foa", static_cast<uint64_t>(start));
        result.AddHexDec("requested_search_len", static_cast<uint64_t>(requested));
        result.EndObject();
        result.AddHexDec("file_total_size", static_cast<uint64_t>(size));
        result.BeginObject("actual_search_range");
        result.AddHexDec("actual_start_foa", static_cast<uint64_t>(start));
        // The end is inclusive: start 900 with an actual length of 100 gives 999.
        result.AddHexDec("actual_end_foa", static_cast<uint64_t>(start + stretch.actual - 1));
        result.AddHexDec("actual_search_len", static_cast<uint64_t>(stretch.actual));
        if (stretch.truncated)
            result.AddString("warning", "Search range exceeds file size, automatically truncated to: start FOA=" +
                                            FormatDec64(start) + ", end FOA=" + FormatDec64(size - 1) +
                                            ", actual search length=" + FormatDec64(stretch.actual));
        result.EndObject();
        result.BeginObject("match_result");
        result.AddUnsigned("match_count", found.size());
        // An estimate of 120 bytes plus the target for each match, so 10 matches of a 5-byte text
        // reserve 1250 bytes. Escaped characters can make the real text longer.
        result.Reserve(found.size() * (kMinMatchTextBytes + 20 + target.size()));
        result.BeginArray("match_details");
        for (const size_t at : found) {
            // ScanPattern counts from the start of the buffer, so the start is added to get the
            // file offset: 0x400 + 0x50 = 0x450.
            const uint64_t offset = static_cast<uint64_t>(start) + at;
            const uint64_t va = MatchVa(file, image_base, offset);
            result.BeginObject();
            result.AddUnsigned("match_foa_dec", offset);
            result.AddHex("match_foa_hex", offset);
            result.AddHex("match_va_hex", va);
            result.AddUnsigned("match_va_dec", va);
            // The target can stand in for the bytes found, since a pattern without wildcards
            // matches only identical bytes.
            result.AddString("matched_content", target);
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
        AddSearchStatistics(result, stretch, found.size());
        result.EndObject();
    });
}

}  // namespace tarnwick

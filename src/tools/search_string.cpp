// Interface "SearchString": every offset in a stretch of the file on disk
// where an exact text occurs, with the virtual address of each.
#include <memory>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"
#include "tools/file_stretch.h"
#include "tools/json_array_text.h"
#include "tools/pattern_scan.h"

namespace tarnwick {
namespace {

constexpr const char* kOutOfMemory = "Memory allocation failed, unable to construct response";
constexpr const char* kUnknown = "Unknown error, string search failed";

// The shortest text a match element can have (see ScanPattern's bound).
constexpr size_t kMinMatchTextBytes = 100;

// ImageBase plus the RVA of the offset (0 when no section's raw data holds
// it, so headers and data behind the last section get ImageBase itself).
uint64_t MatchVa(const PeFileState& file, uint64_t image_base, uint64_t offset) {
    if (!file.isOpened || offset > 0xFFFFFFFFu) return 0;
    return image_base + ShownRva(file.headers.OffsetToRva(offset));
}

}  // namespace

HandlerResult HandleSearchString(const Params& params) {
    // No opened check of its own: an empty path fails at the size query.
    return FileStateReport(kOutOfMemory, kUnknown, [&](cJSON* result, const PeFileState& file) {
        const int64_t start = DecimalParam(params, 0);
        const int64_t requested = DecimalParam(params, 1);
        const std::string& target = params.at(2);

        JsonPtr info(NewObject());
        AddString(info.get(), "file_path", file.filePath);
        cJSON* config = AddObject(info.get(), "search_config");
        AddString(config, "target_string", target);
        AddUnsigned(config, "target_string_len_bytes", target.size());
        AddHexDec(config, "requested_start_foa", static_cast<uint64_t>(start));
        AddHexDec(config, "requested_search_len", static_cast<uint64_t>(requested));

        const int64_t size = OpenedFileSize(file.filePath);
        AddHexDec(info.get(), "file_total_size", static_cast<uint64_t>(size));
        if (start >= size)
            throw ReportError("Start FOA (" + FormatDec64(start) + ") exceeds file size (" + FormatDec64(size) + ")");
        const Stretch stretch = ClampStretch(start, requested, size);
        if (target.size() > static_cast<uint64_t>(stretch.actual))
            throw ReportError("Target string length (" + FormatUDec64(target.size()) +
                              " bytes) > actual search length (" + FormatDec64(stretch.actual) + " bytes)");
        cJSON* range = AddObject(info.get(), "actual_search_range");
        AddHexDec(range, "actual_start_foa", static_cast<uint64_t>(start));
        AddHexDec(range, "actual_end_foa", static_cast<uint64_t>(start + stretch.actual - 1));
        AddHexDec(range, "actual_search_len", static_cast<uint64_t>(stretch.actual));
        if (stretch.truncated)
            AddString(range, "warning",
                      "Search range exceeds file size, automatically truncated to: start FOA=" + FormatDec64(start) +
                          ", end FOA=" + FormatDec64(size - 1) + ", actual search length=" +
                          FormatDec64(stretch.actual));

        StretchStream stream;
        stream.OpenAt(file.filePath, start, "FOA");
        const auto length = static_cast<size_t>(stretch.actual);
        const std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]);
        const size_t got = stream.Read(buffer.get(), length);
        stream.Close();
        if (got < length)
            throw ReportError("Failed to read data: actually " + FormatUDec64(got) + " bytes, expected " +
                              FormatDec64(stretch.actual) + " bytes");

        BytePattern pattern;
        for (const char c : target) pattern.Add(static_cast<uint8_t>(c));
        const std::vector<size_t> found =
            ScanPattern(buffer.get(), length, pattern, kMaxArrayTextBytes / kMinMatchTextBytes);
        const uint64_t image_base =
            found.empty() || !file.isOpened
                ? 0
                : file.headers.OptionalField<uint64_t>(offsetof(OptionalHeader64, ImageBase), "optional header");
        JsonArrayText details;
        details.Reserve(found.size() * (kMinMatchTextBytes + 20 + target.size()));
        for (const size_t at : found) {
            const uint64_t offset = static_cast<uint64_t>(start) + at;
            const uint64_t va = MatchVa(file, image_base, offset);
            details.BeginObject();
            details.Key("match_foa_dec");
            details.Number(JsonNumber(offset));
            details.Key("match_foa_hex");
            details.Hex8(offset);
            details.Key("match_va_hex");
            details.Hex8(va);
            details.Key("match_va_dec");
            details.Number(JsonNumber(va));
            details.Key("matched_content");
            details.String(target);
            details.EndObject();
        }
        cJSON* match_result = AddObject(info.get(), "match_result");
        AddUnsigned(match_result, "match_count", found.size());
        AddItem(match_result, "match_details", details.Finish());
        cJSON* statistics = AddObject(info.get(), "statistics");
        AddNumber(statistics, "total_searched_bytes", static_cast<double>(stretch.actual));
        AddUnsigned(statistics, "total_matches", found.size());

        AddString(result, "message", found.empty() ? "String search completed, no matching results found"
                                                   : "String search completed, matching results found");
        AddItem(result, "string_search_info", info.release());
    });
}

}  // namespace tarnwick

// Interface "SearchSignature": every offset in a stretch of the file on disk
// where a byte signature with "??" wildcards matches.
#include <algorithm>
#include <memory>
#include <string_view>

#include "platform/hex_digits.h"
#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "tools/file_stretch.h"
#include "tools/pattern_scan.h"

namespace tarnwick {
namespace {

constexpr FailureTexts kTexts{"Memory allocation failed, unable to construct response",
                               "Unknown error, signature search failed"};
constexpr const char* kInvalidSignature =
    "Invalid signature format (correct format: \"55 8B ?? EC\", only supports space-separated 2-digit hexadecimal "
    "or \"??\" wildcard)";

// The shortest text a match element can have; bounds the match list by the
// reply budget before any text is written.
constexpr size_t kMinMatchTextBytes = 100;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Tokens split at white space: "??" is a wildcard, two hexadecimal digits a
// byte; any other token empties the whole pattern.
BytePattern ParseSignature(std::string_view text) {
    BytePattern pattern;
    size_t pos = text.find_first_not_of(kWhiteSpace);
    while (pos != std::string_view::npos) {
        const size_t end = std::min(text.find_first_of(kWhiteSpace, pos), text.size());
        const std::string_view token = text.substr(pos, end - pos);
        if (token == "??") {
            pattern.AddWildcard();
        } else if (token.size() == 2 && DigitValue(token[0]) < 16 && DigitValue(token[1]) < 16) {
            pattern.Add(static_cast<uint8_t>(DigitValue(token[0]) << 4 | DigitValue(token[1])));
        } else {
            return {};
        }
        pos = text.find_first_not_of(kWhiteSpace, end);
    }
    return pattern;
}

// "XX " for each of the 16 bytes from the match that lie inside the searched
// stretch, three blanks for the others, the last blank dropped: 47 characters.
std::string First16Bytes(const uint8_t* stretch, size_t stretch_size, size_t at) {
    std::string cells(48, ' ');
    for (size_t k = 0; k < 16 && at + k < stretch_size; ++k) {
        cells[k * 3] = platform::kUpperHexDigits[stretch[at + k] >> 4];
        cells[k * 3 + 1] = platform::kUpperHexDigits[stretch[at + k] & 0xF];
    }
    cells.pop_back();
    return cells;
}

}  // namespace

HandlerResult HandleSearchSignature(RequestContext& context, const Params& params) {
    // No opened check of its own: an empty path fails at the size query.
    return FileStateReport(context, kTexts, [&](JsonWriter& result, const PeFileState& file) {
        const int64_t start = DecimalParam(params, 0);
        const int64_t requested = DecimalParam(params, 1);
        const std::string& signature = params.at(2);

        const BytePattern pattern = ParseSignature(signature);
        if (pattern.size() == 0) throw ReportError(kInvalidSignature);
        const Stretch stretch = MeasuredStretch(file.filePath, start, requested);
        if (static_cast<uint64_t>(stretch.actual) < pattern.size())
            throw ReportError("Search length (" + FormatDec64(stretch.actual) +
                              " bytes) is less than signature length (" + FormatUDec64(pattern.size()) + " bytes)");

        StretchStream stream;
        stream.OpenAt(file.filePath, start, "offset");
        const auto length = static_cast<size_t>(stretch.actual);
        const std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]);
        const size_t got = stream.Read(buffer.get(), length);
        stream.Close();
        if (got < length)
            throw ReportError("Failed to read data: actually read " + FormatUDec64(got) + " bytes, expected " +
                              FormatDec64(stretch.actual) + " bytes");

        const std::vector<size_t> found =
            ScanPattern(buffer.get(), length, pattern, kMaxReplyTextBytes / kMinMatchTextBytes);

        result.AddString("message", found.empty() ? "Signature search completed, no matching results found"
                                                  : "Signature search completed, matching results found");
        result.BeginObject("signature_search_info");
        result.AddString("file_path", file.filePath);
        result.BeginObject("signature_config");
        result.AddString("signature_str", signature);
        result.AddUnsigned("signature_len_bytes", pattern.size());
        result.EndObject();
        result.AddHexDec("file_total_size", static_cast<uint64_t>(stretch.size));
        result.BeginObject("search_range");
        AddStretchRange(result, stretch, "Search range exceeds file size, automatically truncated to: ");
        result.EndObject();
        result.BeginObject("match_result");
        result.AddUnsigned("match_count", found.size());
        result.Reserve(found.size() * (kMinMatchTextBytes + 20));
        result.BeginArray("matches");
        for (const size_t at : found) {
            const uint64_t offset = static_cast<uint64_t>(start) + at;
            result.BeginObject();
            result.AddUnsigned("offset_dec", offset);
            result.AddHex("offset_hex", offset);
            result.AddString("first_16_bytes_hex", First16Bytes(buffer.get(), length, at));
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
        AddSearchStatistics(result, stretch, found.size());
        result.EndObject();
    });
}

}  // namespace tarnwick

// Interface "HexASCII": a stretch of the file on disk as lines of 16 bytes.
#include <algorithm>
#include <memory>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "tools/file_stretch.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to construct response",
                             "Unknown error, failed to read file data"};

constexpr size_t kLineBytes = 16;
constexpr size_t kLineTextBytes = 177;  // the JSON text of a full line, at least (a separating comma aside)

void AppendLine(JsonWriter& lines, uint64_t offset, const uint8_t* bytes, size_t count) {
    lines.BeginObject();
    lines.AddHex("line_offset_hex", offset);
    lines.AddUnsigned("line_offset_dec", offset);
    lines.BeginArray("hex_array");
    char ascii[kLineBytes];
    for (size_t k = 0; k < kLineBytes; ++k) {
        if (k >= count) {
            lines.String("");
            continue;
        }
        lines.ByteCell(bytes[k]);
        ascii[k] = (bytes[k] >= 0x20 && bytes[k] <= 0x7E) ? static_cast<char>(bytes[k]) : '.';
    }
    lines.EndArray();
    lines.AddString("ascii_str", std::string_view(ascii, count));
    lines.EndObject();
}

}  // namespace

HandlerResult HandleHexASCII(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&](JsonWriter& result, const PeFileState& file) {
        if (file.filePath.empty()) throw ReportError(kTexts.not_opened);
        const int64_t start = DecimalParam(params, 0);
        const int64_t requested = DecimalParam(params, 1);
        const Stretch stretch = MeasuredStretch(file.filePath, start, requested);
        StretchStream stream;
        stream.OpenAt(file.filePath, start, "offset");
        // A stretch whose full lines alone pass the reply limit fails before
        // it is read.
        const auto length = static_cast<size_t>(stretch.actual);
        if (length / kLineBytes > kMaxReplyTextBytes / kLineTextBytes) throw LimitExceeded(kReplyTooLargeText);

        // The statistics come before the lines, so the stretch is read first;
        // a short read (the file ended early) makes a short last line.
        const std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);
        const size_t done = stream.Read(bytes.get(), length);
        stream.Close();
        const size_t line_count = (done + kLineBytes - 1) / kLineBytes;

        result.AddString("message", "Successfully read file hex/ASCII");
        result.BeginObject("hex_ascii_info");
        result.AddString("file_path", file.filePath);
        result.AddHexDec("file_total_size", static_cast<uint64_t>(stretch.size));
        result.BeginObject("read_range");
        AddStretchRange(result, stretch, "Read range exceeds file size, automatically truncated to: ");
        result.EndObject();
        result.BeginObject("statistics");
        result.AddUnsigned("total_read_bytes", done);
        result.AddUnsigned("total_lines", line_count);
        result.EndObject();
        result.Reserve(line_count * (kLineTextBytes + 1));
        result.BeginArray("hex_ascii_data");
        for (size_t k = 0; k < done; k += kLineBytes)
            AppendLine(result, static_cast<uint64_t>(start) + k, bytes.get() + k, std::min(kLineBytes, done - k));
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick

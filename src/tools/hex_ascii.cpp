// Interface "HexASCII": a stretch of the file on disk as lines of 16 bytes.
#include <algorithm>
#include <memory>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"
#include "tools/file_stretch.h"
#include "tools/json_array_text.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to construct response",
                             "Unknown error, failed to read file data"};

constexpr size_t kLineBytes = 16;
constexpr size_t kLineTextBytes = 176;  // the JSON text of a full line, about
constexpr size_t kBlockBytes = size_t{64} << 10;  // stream reads, a whole number of lines

void AppendLine(JsonArrayText& lines, uint64_t offset, const uint8_t* bytes, size_t count) {
    lines.BeginObject();
    lines.Key("line_offset_hex");
    lines.Hex8(offset);
    lines.Key("line_offset_dec");
    lines.Number(JsonNumber(offset));
    lines.Key("hex_array");
    lines.BeginArray();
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
    lines.Key("ascii_str");
    lines.String(std::string_view(ascii, count));
    lines.EndObject();
}

}  // namespace

HandlerResult HandleHexASCII(const Params& params) {
    return FileReport(kTexts, [&](cJSON* result, const PeFileState& file) {
        if (file.filePath.empty()) throw ReportError(kTexts.not_opened);
        const int64_t start = DecimalParam(params, 0);
        const int64_t requested = DecimalParam(params, 1);

        JsonPtr info(NewObject());
        AddString(info.get(), "file_path", file.filePath);
        const Stretch stretch = MeasuredStretch(info.get(), file.filePath, start, requested);
        AddStretchRange(AddObject(info.get(), "read_range"), stretch,
                        "Read range exceeds file size, automatically truncated to: ");

        StretchStream stream;
        stream.OpenAt(file.filePath, start, "offset");

        // Lines are cut from blocks read through the stream; a short read
        // (the file ended early) makes a short last line.
        JsonArrayText lines;
        lines.Reserve(static_cast<size_t>(stretch.actual) / kLineBytes * kLineTextBytes);
        const auto block = std::make_unique<uint8_t[]>(kBlockBytes);
        int64_t done = 0;
        int64_t line_count = 0;
        while (done < stretch.actual) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(kBlockBytes, stretch.actual - done));
            const size_t got = stream.Read(block.get(), want);
            if (got == 0) break;
            for (size_t k = 0; k < got; k += kLineBytes, ++line_count)
                AppendLine(lines, static_cast<uint64_t>(start + done) + k, block.get() + k,
                           std::min(kLineBytes, got - k));
            done += static_cast<int64_t>(got);
        }
        stream.Close();

        cJSON* statistics = AddObject(info.get(), "statistics");
        AddNumber(statistics, "total_read_bytes", static_cast<double>(done));
        AddNumber(statistics, "total_lines", static_cast<double>(line_count));
        AddItem(info.get(), "hex_ascii_data", lines.Finish());

        AddString(result, "message", "Successfully read file hex/ASCII");
        AddItem(result, "hex_ascii_info", info.release());
    });
}

}  // namespace tarnwick

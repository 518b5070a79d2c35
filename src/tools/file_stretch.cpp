/*
 * Measures a file on disk, cuts a requested byte range to what the file holds, and writes that
 * range as JSON. MeasuredStretch takes the size from OpenedFileSize and passes it to ClampStretch;
 * AddStretchRange and AddSearchStatistics report from the resulting Stretch. StretchStream owns
 * the FILE handle beneath all this. Each measurement opens and closes a stream of its own, so a
 * later read works on a separate open and can meet a file of another length.
 */
#include "tools/file_stretch.h"

#include <cstdint>
#include <stdexcept>

#include "text/numbers.h"
#include "text/cp936_texts.h"
#include "platform/crt_errno.h"
#include "pe/errors.h"
#include "platform/file_io.h"

namespace tarnwick {

int64_t DecimalParam(const std::vector<std::string>& params, size_t index) {
    int64_t value = 0;
    std::string error;
    if (!ParseDecimal64(params.at(index), value, error)) throw std::invalid_argument(error);
    return value;
}

Stretch ClampStretch(int64_t start, int64_t requested, int64_t size) {
    Stretch stretch{start, requested, requested, size, false};
    // Compared with what is left after the start, so no sum can overflow.
    if (requested > size - start) {
        // With size 100, start 90 and requested 20, 10 bytes are left, so actual becomes 10 while
        // requested stays 20 for the report. A request for exactly 10 is not marked as truncated.
        stretch.actual = size - start;
        stretch.truncated = true;
    }
    return stretch;
}

Stretch MeasuredStretch(const std::string& path, int64_t start, int64_t requested) {
    const int64_t size = OpenedFileSize(path);
    // A start equal to the size is refused too, so ClampStretch has at least one byte left to
    // give; an empty file fails even for start 0.
    if (start >= size)
        throw ReportError("Start offset (" + FormatDec64(start) + ") exceeds total file size (" + FormatDec64(size) +
                          ")");
    return ClampStretch(start, requested, size);
}

void AddStretchRange(JsonWriter& range, const Stretch& stretch, const char* warning_head) {
    const auto start = static_cast<uint64_t>(stretch.start);
    range.AddHexDec("requested_start", start);
    range.AddHexDec("requested_len", static_cast<uint64_t>(stretch.requested));
    range.AddHexDec("actual_start", start);
    // The end is inclusive: start 90 with 10 bytes gives 99. This needs actual to be at least 1.
    range.AddHexDec("actual_end", start + static_cast<uint64_t>(stretch.actual) - 1);
    range.AddHexDec("actual_len", static_cast<uint64_t>(stretch.actual));
    if (stretch.truncated)
        range.AddString("warning", warning_head + std::string("start=") + FormatDec64(stretch.start) + ", end=" +
                                       FormatDec64(stretch.size - 1) + ", length=" + FormatDec64(stretch.actual));
}

void AddSearchStatistics(JsonWriter& result, const Stretch& stretch, uint64_t matches) {
    result.BeginObject("statistics");
    result.AddUnsigned("total_searched_bytes", static_cast<uint64_t>(stretch.actual));
    result.AddUnsigned("total_matches", matches);
    result.EndObject();
}

bool StretchStream::Open(const std::string& path, int& error_number) {
    // Reopening a stream must first give up the handle it holds, or that handle would leak.
    Close();
    file_ = platform::OpenRegularFileForRead(path, error_number);
    if (!file_) error_number = platform::WindowsCrtErrno(error_number);
    return file_ != nullptr;
}

bool StretchStream::Seek(int64_t offset) { return file_ && platform::SeekFile(file_, offset); }

int64_t StretchStream::SeekEnd() { return file_ ? platform::SeekFileEnd(file_) : -1; }

size_t StretchStream::Read(uint8_t* buffer, size_t count) { return file_ ? std::fread(buffer, 1, count, file_) : 0; }

void StretchStream::Close() {
    if (file_) std::fclose(file_);
    // The null lets the destructor run after an explicit Close without closing the handle twice.
    file_ = nullptr;
}

void StretchStream::OpenAt(const std::string& path, int64_t start, const char* start_name) {
    int error_number = 0;
    if (!Open(path, error_number))
        throw ReportError("Failed to open file (error code: " + FormatDec32(error_number) + ")");
    if (!Seek(start))
        throw ReportError(std::string("Failed to seek to start ") + start_name + " (" + FormatDec64(start) + ")");
}

namespace {

// Being noreturn, it lets the size functions go on after a failed check without a return of their
// own.
[[noreturn]] void SizeFailed(const std::string& why) { throw ReportError("Failed to get file size: " + why); }

}  // namespace

int64_t OpenedFileSize(const std::string& path) {
    if (path.empty()) SizeFailed("File path is empty");
    StretchStream stream;
    int error_number = 0;
    if (!stream.Open(path, error_number))
        SizeFailed("Failed to open file (error code" CP936_COLON + FormatDec32(error_number) + CP936_RPAREN);
    // A 32-bit signed position cannot hold the end of a file of 2 GiB or more:
    // the seek itself fails then.
    const int64_t end = stream.SeekEnd();
    // The position arrives as 64 bits, so the limit is also kept by comparison: 2147483647 passes,
    // 2147483648 fails with the text of a failed seek.
    if (end < 0 || end > INT32_MAX) SizeFailed("Fseek failed to locate the end of the file");
    return end;
}

int64_t OpenedFileSize64(const std::string& path) {
    StretchStream stream;
    int error_number = 0;
    // Unlike OpenedFileSize, this gives no error number and has no separate text for an empty
    // path.
    if (!stream.Open(path, error_number)) SizeFailed("fail to open file");
    const int64_t end = stream.SeekEnd();
    if (end < 0) SizeFailed("Failed to navigate to the end of the file");
    return end;
}

}  // namespace tarnwick

// Reading the opened file again from disk, by the path that "Open" stored.
//
// The file content tools do not use the image held since Open: each request
// measures the file on disk and reads the stretch it needs through its own
// buffered stream. The path may name something else by now (a FIFO, a
// directory, a shorter file); opening never blocks and a read never reports
// more than what arrived.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/json_writer.h"

namespace tarnwick {

// A parameter that the request parser has rewritten as signed decimal text.
// Throws (an unknown failure) if it does not read back.
int64_t DecimalParam(const std::vector<std::string>& params, size_t index);

// A stretch of `requested` bytes from `start` in a file of `size` bytes
// (start < size), cut to the end of the file when it runs past it.
struct Stretch {
    int64_t start = 0;
    int64_t requested = 0;
    int64_t actual = 0;
    int64_t size = 0;
    bool truncated = false;
};
Stretch ClampStretch(int64_t start, int64_t requested, int64_t size);

// Measures the file at `path` (OpenedFileSize; the reply shows it as
// "file_total_size") and clamps the stretch; throws ReportError("Start offset
// (S) exceeds total file size (N)") when `start` does not lie inside the file.
Stretch MeasuredStretch(const std::string& path, int64_t start, int64_t requested);

// The ten "requested_*"/"actual_*" keys of a stretch and, when it was cut,
// "warning": `warning_head` + "start=S, end=E, length=L", as members of the
// object open in `range`.
void AddStretchRange(JsonWriter& range, const Stretch& stretch, const char* warning_head);

// The searches' "statistics" object: bytes searched and matches found.
void AddSearchStatistics(JsonWriter& result, const Stretch& stretch, uint64_t matches);

// Size of the file at `path` measured with 32-bit signed stream positions.
// Throws ReportError("Failed to get file size: " + why), why being "File
// path is empty", the open failure with its error number, or the seek/tell
// failure (a file of 2 GiB or more cannot be measured this way and fails at
// the seek).
int64_t OpenedFileSize(const std::string& path);

// The same with 64-bit positions and the texts of the disassembler.
int64_t OpenedFileSize64(const std::string& path);

// A buffered binary input stream on a regular file, closed when destroyed.
class StretchStream {
public:
    StretchStream() = default;
    ~StretchStream() { Close(); }
    StretchStream(const StretchStream&) = delete;
    StretchStream& operator=(const StretchStream&) = delete;

    // Opens `path` for reading; on failure returns false and sets
    // `error_number` (numbered as the Windows C run time numbers it).
    bool Open(const std::string& path, int& error_number);
    bool Seek(int64_t offset);
    // Opens `path` and moves to `start`; throws ReportError "Failed to open
    // file (error code: N)" or "Failed to seek to start <start_name> (S)".
    void OpenAt(const std::string& path, int64_t start, const char* start_name);
    // Moves to the end and gives the position there, or -1.
    int64_t SeekEnd();
    // Reads up to `count` bytes; returns how many arrived (fewer only at the
    // end of the file or on a read error).
    size_t Read(uint8_t* buffer, size_t count);
    void Close();

private:
    FILE* file_ = nullptr;
};

}  // namespace tarnwick

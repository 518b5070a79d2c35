// Reading files by path: the whole-file image that "Open" keeps, and the
// buffered streams of the file content tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tarnwick::platform {

// The character that separates folders in a list of search folders
// (':' on POSIX systems, ';' on Windows, whose paths hold drive colons).
extern const char kPathListSeparator;

// Which step of loading a file failed.
enum class LoadStatus {
    kOk,
    kOpenFailed,     // missing, not readable, or not a regular file
    kSizeFailed,     // the size could not be read
    kMappingFailed,  // nothing to map (an empty file)
    kViewFailed,     // the bytes could not be read in full
};

// A read-only image of a whole file, held in our own memory. The image is
// taken once at load time, so a later change of the file on disk (truncation,
// rewrite) cannot affect it.
class FileImage {
public:
    const uint8_t* data() const { return data_.get(); }
    uint64_t size() const { return size_; }
    bool empty() const { return !data_; }
    void Reset() {
        data_.reset();
        size_ = 0;
    }

    // Loads the first `low 32 bits of the size` bytes of the regular file at
    // `path`. Never blocks on FIFOs or devices: only regular files open.
    // On return `measured_size` holds the low 32 bits of the file size when
    // the size could be read.
    LoadStatus Load(const std::string& path, uint64_t& measured_size);

private:
    std::unique_ptr<uint8_t[]> data_;
    uint64_t size_ = 0;
};

// Opens a regular file for buffered binary reading ("rb"). Returns null and
// sets `error_number` (an errno value) when the path cannot be opened or does
// not name a regular file (EISDIR for directories, EINVAL for other kinds).
// Opening never blocks.
FILE* OpenRegularFileForRead(const std::string& path, int& error_number);

// Moves a stream opened above to `offset` bytes from its start; false when
// the system refuses.
bool SeekFile(FILE* file, int64_t offset);

// Moves a stream to its end and gives the position there; -1 when the
// system refuses.
int64_t SeekFileEnd(FILE* file);

}  // namespace tarnwick::platform

// Reading files by path: the whole-file image that "Open" keeps, and the
// buffered streams of the file content tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/kernel.h"

namespace tarnwick::platform {

// The character that separates folders in a list of search folders
// (':' on POSIX systems, ';' on Windows, whose paths hold drive colons).
extern const char kPathListSeparator;

// Which step of loading a file failed.
enum class LoadStatus {
    kOk,
    kOpenFailed,     // missing, not readable, or not a regular file
    kRefused,        // the path leaves the --root directory (see file_root.h)
    kTooLarge,       // larger than LoadOptions::max_bytes; nothing was read
    kSizeFailed,     // the size could not be read
    kMappingFailed,  // nothing to map (an empty file)
    kViewFailed,     // the bytes could not be read in full
};

// Limits and progress of one load.
struct LoadOptions {
    uint64_t max_bytes = 0;  // refuse files larger than this (the whole size); 0: no limit
    // Called after each 256 MiB read, with the bytes read so far and the total.
    std::function<void(uint64_t done, uint64_t total)> progress;
};

// The stretch read at once, and so the step of the progress calls.
constexpr uint64_t kLoadChunkBytes = 256ull * 1024 * 1024;

// A read-only image of a whole file, held in our own memory. The image is
// taken once at load time, so a later change of the file on disk (truncation,
// rewrite) cannot affect it. The memory is a large block (kernel.h): on Linux
// in 2 MiB pages, so that filling a large image costs one page fault per
// 2 MiB instead of one per 4 KiB and Open runs near the speed of reading the
// page cache.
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
    // Every path goes through the --root confinement (file_root.h).
    LoadStatus Load(const std::string& path, uint64_t& measured_size, const LoadOptions& options = {});

    // An image of `size` bytes to fill; null when the memory is not there.
    struct FreeBlock {
        void operator()(uint8_t* data) const { std::free(data); }
    };
    using Storage = std::unique_ptr<uint8_t, FreeBlock>;
    static Storage Allocate(uint64_t size) {
        if (size > SIZE_MAX) return nullptr;
        return Storage(static_cast<uint8_t*>(AllocateLargeBlock(static_cast<size_t>(size)).data));
    }

private:
    Storage data_;
    uint64_t size_ = 0;
};

// Opens a regular file for buffered binary reading ("rb"), beneath the
// --root directory when one is set (EXDEV or ELOOP: refused). Returns null and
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

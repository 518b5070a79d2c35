/*
 * Opens regular files without blocking, beneath the root when one is set, and either copies one
 * into memory or wraps it in a stdio stream. Both ways go through OpenRegular, which reports
 * failure through errno, so its callers read errno before another call can change it. Load hands
 * over its buffer only after a complete read, so a failed load leaves the image empty.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/file_root.h"

namespace tarnwick::platform {
namespace {

// Opens `path` read-only without blocking (beneath the root, if any) and
// checks that it is a regular file. Returns the descriptor or -1 with errno set.
int OpenRegular(const std::string& path, struct stat& st) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd = OpenBeneathRoot(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) {
        // close may change errno, so the error from fstat is kept across it.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // Regular files never block; clear the flag so stdio reads behave normally.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

const char kPathListSeparator = ':';

LoadStatus FileImage::Load(const std::string& path, uint64_t& measured_size, const LoadOptions& options) {
    Reset();
    struct stat st {};
    int fd = OpenRegular(path, st);
    if (fd < 0) return IsRootRefusal(errno) ? LoadStatus::kRefused : LoadStatus::kOpenFailed;
    if (st.st_size < 0) {
        ::close(fd);
        return LoadStatus::kSizeFailed;
    }
    // The limit applies to the whole size, before the masking below.
    if (options.max_bytes && static_cast<uint64_t>(st.st_size) > options.max_bytes) {
        ::close(fd);
        return LoadStatus::kTooLarge;
    }
    // The size query reports the low 32 bits of the size.
    const uint64_t size = static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu;
    // A file of 4294967306 bytes gives 10 here; one of exactly 4 GiB gives 0 and is treated as
    // empty.
    measured_size = size;
    if (size == 0) {
        ::close(fd);
        return LoadStatus::kMappingFailed;
    }
    Storage buffer = Allocate(size);
    if (!buffer) {
        ::close(fd);
        return LoadStatus::kViewFailed;
    }
    uint64_t done = 0;
    uint64_t next_report = kLoadChunkBytes;
    while (done < size) {
        const uint64_t want = std::min<uint64_t>(size - done, kLoadChunkBytes);
        ssize_t n = ::pread(fd, buffer.get() + done, static_cast<size_t>(want), static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early; this or a real error leaves done short of size, which
        // fails the load below.
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
        // With full reads, a 300 MiB file reports once, at 256 MiB; the last 44 MiB finish without
        // a call.
        if (options.progress && done >= next_report) {
            options.progress(done, size);
            next_report += kLoadChunkBytes;
        }
    }
    ::close(fd);
    if (done != size) return LoadStatus::kViewFailed;  // the file shrank while it was read
    data_ = std::move(buffer);
    size_ = size;
    return LoadStatus::kOk;
}

FILE* OpenRegularFileForRead(const std::string& path, int& error_number) {
    struct stat st {};
    int fd = OpenRegular(path, st);
    if (fd < 0) {
        error_number = errno;
        return nullptr;
    }
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        error_number = errno;
        ::close(fd);
        return nullptr;
    }
    // From here the stream owns the descriptor, and fclose closes it.
    error_number = 0;
    return file;
}

bool SeekFile(FILE* file, int64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

int64_t SeekFileEnd(FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    // ftello itself gives -1 on failure, matching the result above.
    return static_cast<int64_t>(ftello(file));
}

}  // namespace tarnwick::platform

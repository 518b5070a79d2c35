// Reading files by path on Windows, through the ANSI file functions.
#include "platform/file_io.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/file_root.h"

namespace tarnwick::platform {
namespace {

// The errno value that stands for the last Windows error of an open.
int ErrnoFromLastError(DWORD error) {
    // Codes that are not listed become EINVAL. No result here is EXDEV or ELOOP, so IsRootRefusal
    // is false for them and Load answers kOpenFailed, not kRefused.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        default:
            return EINVAL;
    }
}

// Opens `path` for reading and checks that it names a regular file on disk
// (no directory, device, console or pipe). Other programs may go on reading
// and writing it: the bytes are copied out at once. Returns
// INVALID_HANDLE_VALUE with `error_number` set (an errno value) on failure.
HANDLE OpenRegular(const std::string& path, int& error_number) {
    if (path.empty()) {
        error_number = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    // With a root set, OpenBeneathRoot does the opening. A path it refuses comes back as EXDEV or
    // ELOOP in error_number, which Load turns into kRefused.
    if (HasFileRoot()) {
        HANDLE rooted = static_cast<HANDLE>(OpenBeneathRoot(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL, error_number));
        if (rooted == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
        // Zeroed on purpose: when the handle is not a disk file the attributes are never fetched,
        // the directory bit stays clear and the error becomes EINVAL rather than EISDIR.
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileType(rooted) != FILE_TYPE_DISK || !GetFileInformationByHandle(rooted, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            error_number = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : EINVAL;
            CloseHandle(rooted);
            return INVALID_HANDLE_VALUE;
        }
        return rooted;
    }
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Saved before GetFileAttributesA, which may overwrite the thread's last error. The
        // attributes are asked for because CreateFileA without FILE_FLAG_BACKUP_SEMANTICS fails on
        // a directory with a plain access error, and the caller should get EISDIR.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(path.c_str());
        const bool directory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        error_number = directory ? EISDIR : ErrnoFromLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error_number = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : EINVAL;
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    error_number = 0;
    return file;
}

}  // namespace

const char kPathListSeparator = ';';

// Drops the earlier contents first and stores the new ones only at the very end, so after a
// failure the image stays as Reset left it. The file handle is closed on every path once it is
// open. measured_size is written only when the size query succeeds.
LoadStatus FileImage::Load(const std::string& path, uint64_t& measured_size, const LoadOptions& options) {
    Reset();
    int error_number = 0;
    HANDLE file = OpenRegular(path, error_number);
    if (file == INVALID_HANDLE_VALUE) return IsRootRefusal(error_number) ? LoadStatus::kRefused : LoadStatus::kOpenFailed;
    LARGE_INTEGER whole{};
    // A max_bytes of 0 means no limit, and a file of exactly max_bytes passes. The 64-bit size is
    // compared here, so a 5 GiB file, whose low 32 bits read as 1 GiB, is still measured as 5 GiB.
    if (options.max_bytes && GetFileSizeEx(file, &whole) && static_cast<uint64_t>(whole.QuadPart) > options.max_bytes) {
        CloseHandle(file);
        return LoadStatus::kTooLarge;
    }
    // The 32-bit size query: the low 32 bits of the size.
    const DWORD low = GetFileSize(file, nullptr);
    // INVALID_FILE_SIZE is also a possible low half of a real size, so the last error has to tell
    // the two apart.
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        CloseHandle(file);
        return LoadStatus::kSizeFailed;
    }
    const uint64_t size = low;
    measured_size = size;
    if (size == 0) {  // an empty file cannot be mapped
        CloseHandle(file);
        return LoadStatus::kMappingFailed;
    }
    Storage buffer = Allocate(size);
    if (!buffer) {
        CloseHandle(file);
        return LoadStatus::kViewFailed;
    }
    uint64_t done = 0;
    // Progress is reported when a chunk boundary has been passed. With full reads, a file of two
    // and a half chunks reports after the first and second chunk and not at the end.
    uint64_t next_report = kLoadChunkBytes;
    while (done < size) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(size - done, kLoadChunkBytes));
        // ReadFile succeeds with zero bytes at the end of the file. Without the test on got, a
        // file that became shorter would keep this loop running forever.
        if (!ReadFile(file, buffer.get() + done, want, &got, nullptr) || got == 0) break;
        done += got;
        if (options.progress && done >= next_report) {
            options.progress(done, size);
            next_report += kLoadChunkBytes;
        }
    }
    CloseHandle(file);
    if (done != size) return LoadStatus::kViewFailed;  // the file shrank while it was read
    data_ = std::move(buffer);
    size_ = size;
    return LoadStatus::kOk;
}

// Ownership moves in steps: the handle belongs to the descriptor once _open_osfhandle succeeds,
// and the descriptor to the stream once _fdopen does. Each failure therefore closes just the
// outermost owner, and fclose on the result releases all three.
FILE* OpenRegularFileForRead(const std::string& path, int& error_number) {
    HANDLE file = OpenRegular(path, error_number);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    // Binary mode keeps the C runtime from translating line ends and from treating Ctrl-Z as the
    // end of the file.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        error_number = EMFILE;
        CloseHandle(file);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "rb");
    if (!stream) {
        // errno is read before _close, which may change it.
        error_number = errno;
        _close(fd);  // closes the handle too
        return nullptr;
    }
    error_number = 0;
    return stream;
}

// The 64-bit call is needed because long, which fseek takes, has 32 bits on Windows.
bool SeekFile(FILE* file, int64_t offset) { return _fseeki64(file, offset, SEEK_SET) == 0; }

// Returns the file's length and leaves the position at the end, so a caller that wants to read
// must seek back first. A failure gives -1.
int64_t SeekFileEnd(FILE* file) {
    if (_fseeki64(file, 0, SEEK_END) != 0) return -1;
    return _ftelli64(file);
}

}  // namespace tarnwick::platform

#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::platform {

uint32_t QueryFileAttributes(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return kInvalidAttributes;
    uint32_t attributes = 0;
    if (::access(path.c_str(), W_OK) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        attributes |= kAttributeReadOnly;
    const size_t slash = path.find_last_of('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    if (name < path.size() && path[name] == '.') attributes |= kAttributeHidden;
    if (S_ISDIR(st.st_mode)) attributes |= kAttributeDirectory;
    if (S_ISREG(st.st_mode)) attributes |= kAttributeArchive;
    return attributes;
}

std::optional<FileTimes> QueryFileTimes(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct statx stx {};
    const bool got = ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &stx) == 0;
    ::close(fd);
    if (!got || !S_ISREG(stx.stx_mode)) return std::nullopt;
    FileTimes times;
    times.creation = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : stx.stx_ctime.tv_sec;
    times.last_write = stx.stx_mtime.tv_sec;
    return times;
}

std::optional<std::tm> LocalTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm out{};
    if (!::localtime_r(&t, &out)) return std::nullopt;
    return out;
}

}  // namespace tarnwick::platform

#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/file_root.h"

namespace tarnwick::platform {

namespace {

// Opens `path` for a look at its status, beneath the root when one is set
// (the same confinement as Open); -1 when it cannot be opened or is refused.
int OpenForStatus(const std::string& path) {
    if (path.empty()) return -1;
    return OpenBeneathRoot(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

bool InGroup(gid_t group) {
    if (group == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// Whether the server's user may write the opened file: its write bit for
// the owner, the group or others as the user relates to the file (any bit
// for the superuser), on a file system mounted for writing.
bool MayWrite(int fd, const struct stat& st) {
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_RDONLY)) return false;
    if (::geteuid() == 0) return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) != 0;
    if (InGroup(st.st_gid)) return (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

uint32_t QueryFileAttributes(const std::string& path) {
    const int fd = OpenForStatus(path);
    if (fd < 0) return kInvalidAttributes;
    struct stat st {};
    const bool got = ::fstat(fd, &st) == 0;
    const bool writable = got && MayWrite(fd, st);
    ::close(fd);
    if (!got) return kInvalidAttributes;
    uint32_t attributes = 0;
    if (!writable) attributes |= kAttributeReadOnly;
    const size_t slash = path.find_last_of('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    if (name < path.size() && path[name] == '.') attributes |= kAttributeHidden;
    if (S_ISDIR(st.st_mode)) attributes |= kAttributeDirectory;
    if (S_ISREG(st.st_mode)) attributes |= kAttributeArchive;
    return attributes;
}

std::optional<FileTimes> QueryFileTimes(const std::string& path) {
    const int fd = OpenForStatus(path);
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

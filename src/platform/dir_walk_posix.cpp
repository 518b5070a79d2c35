/*
 * Walks a directory tree depth first through open descriptors and hands the paths of regular files
 * to the visitor. Each level lists and sorts its names before it visits anything, then examines
 * and opens entries relative to its own descriptor, so below the starting directory the path
 * strings serve only for reporting. The caller of WalkOpen keeps and closes the descriptor it
 * passes.
 */
#include "platform/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnwick::platform {
namespace {

// The names in the directory open at `fd` (which this takes over), sorted;
// false when it cannot be read.
bool SortedNames(int fd, std::vector<std::string>& names) {
    // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return true;
}

std::string Joined(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// Walks the directory open at `fd`, named `path`.
void WalkOpen(int fd, const std::string& path, const std::function<void(const std::string&)>& visit) {
    std::vector<std::string> names;
    // SortedNames consumes its descriptor, while fd is still needed for fstatat and openat below,
    // so it gets a duplicate.
    const int own = ::dup(fd);
    if (own < 0 || !SortedNames(own, names)) return;
    for (const std::string& name : names) {
        struct stat st {};
        // An entry that vanished after the listing is skipped.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string child = Joined(path, name);
        if (S_ISREG(st.st_mode)) {
            visit(child);
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes this fail if the directory was swapped for a symlink after fstatat.
            const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            WalkOpen(sub, child, visit);
            ::close(sub);
        }
    }
}

}  // namespace

bool WalkRegularFiles(const std::string& directory, const std::function<void(const std::string&)>& visit,
                      std::string& error) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    WalkOpen(fd, directory, visit);
    ::close(fd);
    return true;
}

bool IsPlainDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tarnwick::platform

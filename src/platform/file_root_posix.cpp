// --root on POSIX systems: openat2 with RESOLVE_BENEATH, or a component walk
// with O_NOFOLLOW where openat2 is missing.
#include "platform/file_root.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

namespace tarnwick::platform {
namespace {

int g_root_fd = -1;
std::string g_root_path;
bool g_walk = false;  // openat2 missing: walk with O_NOFOLLOW

#if defined(__linux__) && defined(SYS_openat2)
int OpenAt2(int directory_fd, const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced with the resolution of ".."; try again a few
    // times, then refuse.
    long fd = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fd = syscall(SYS_openat2, directory_fd, path, &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    if (fd < 0 && errno == EAGAIN) errno = EXDEV;
    return static_cast<int>(fd);
}
#else
int OpenAt2(int, const char*, int) {
    errno = ENOSYS;
    return -1;
}
#endif

// Opens `relative` beneath the root one component at a time, following no
// symlink and refusing "..".
int WalkNoFollow(const std::string& relative, int flags) {
    int directory = ::openat(g_root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return -1;
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        const bool last = slash == std::string::npos;
        const size_t end = last ? relative.size() : slash;
        const std::string part(relative.data() + start, end - start);
        start = last ? end : end + 1;
        if (part == "..") {
            ::close(directory);
            errno = EXDEV;
            return -1;
        }
        if (!last && (part.empty() || part == ".")) continue;
        const char* name = part.empty() ? "." : part.c_str();
        const int next = last ? ::openat(directory, name, flags | O_NOFOLLOW | O_CLOEXEC)
                              : ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        if (next < 0 && saved == ENOTDIR) {
            // A symlink met on a directory step: refused like one at the end.
            struct stat st {};
            if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) saved = ELOOP;
        }
        ::close(directory);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        if (last) return next;
        directory = next;
    }
}

}  // namespace

bool SetFileRoot(const std::string& directory, std::string& message) {
    char resolved[PATH_MAX];
    if (directory.empty() || !::realpath(directory.c_str(), resolved)) {
        message = "--root " + directory + ": " + std::strerror(errno);
        return false;
    }
    const int fd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        message = "--root " + directory + ": " + std::strerror(errno);
        return false;
    }
    g_root_fd = fd;
    g_root_path = resolved;
    // Probe openat2 once; a kernel before 5.6 answers ENOSYS (a seccomp
    // filter may answer EPERM). TARNWICK_ROOT_RESOLVE=walk forces the
    // fallback, so that the tests can cover it on any kernel.
    const char* forced = std::getenv("TARNWICK_ROOT_RESOLVE");
    if (forced && std::strcmp(forced, "walk") == 0) {
        g_walk = true;
    } else {
        const int probe = OpenAt2(g_root_fd, ".", O_RDONLY | O_DIRECTORY);
        if (probe >= 0) {
            ::close(probe);
        } else {
            g_walk = true;
        }
    }
    return true;
}

bool HasFileRoot() { return g_root_fd >= 0; }

const std::string& FileRootPath() { return g_root_path; }

const char* FileRootMethod() { return g_walk ? "walk" : "openat2"; }

bool IsRootRefusal(int error_number) { return error_number == EXDEV || error_number == ELOOP; }

int OpenBeneathRoot(const std::string& path, int flags) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (g_root_fd < 0) return ::open(path.c_str(), flags | O_CLOEXEC);
    std::string_view relative = path;
    if (path.front() == '/') {
        // Absolute: only beneath the root's canonical path.
        if (g_root_path == "/") {
            relative.remove_prefix(1);
        } else if (path == g_root_path) {
            relative = {};
        } else if (path.compare(0, g_root_path.size(), g_root_path) == 0 && path[g_root_path.size()] == '/') {
            relative.remove_prefix(g_root_path.size() + 1);
        } else {
            errno = EXDEV;
            return -1;
        }
    }
    const std::string beneath = relative.empty() ? std::string(".") : std::string(relative);
    if (g_walk) return WalkNoFollow(beneath, flags);
    return OpenAt2(g_root_fd, beneath.c_str(), flags);
}

}  // namespace tarnwick::platform

// The module loader's system side on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_root.h"
#include "platform/module_loader_os.h"

namespace tarnwick::platform::loader_os {
namespace {

// Where Debian's wine64 keeps its 64-bit PE DLLs.
constexpr const char* kSystemDirectory = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";

// Folds only A to Z, whatever the locale, so bytes above 127 must be equal as they stand. The size
// test comes first because std::equal is given no end for `b`: with unequal sizes it could read
// past it.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return fold(x) == fold(y);
           });
}

// A directory that already ends in "/" gets no second one: "/" and "a.dll" give "/a.dll", "." and
// "a.dll" give "./a.dll".
std::string Join(const std::string& directory, std::string_view file) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    path += file;
    return path;
}

// Opened (beneath the root, if any) and checked on the descriptor.
bool IsRegularFile(const std::string& path, bool& refused) {
    // What the path names is known only after the open, so the open itself must be harmless:
    // O_NONBLOCK keeps a FIFO without a writer from blocking it, O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int fd = platform::OpenBeneathRoot(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (platform::IsRootRefusal(errno)) refused = true;
        return false;
    }
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

}  // namespace

std::optional<PathParts> SplitPath(std::string_view name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // "/a.dll" gives the directory "/", not an empty one, which FindInDirectory would turn down.
    return PathParts{slash == 0 ? "/" : std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

// The exact spelling first, otherwise the first match in byte order.
std::optional<std::string> FindInDirectory(const std::string& directory, const std::string& file, bool& refused) {
    if (directory.empty() || file.empty()) return std::nullopt;
    // The directory is opened first (beneath the root, if any), so that
    // nothing outside the root is looked at, not even whether a name exists.
    const int directory_fd = platform::OpenBeneathRoot(directory, O_RDONLY | O_DIRECTORY);
    if (directory_fd < 0) {
        if (platform::IsRootRefusal(errno)) refused = true;
        return std::nullopt;
    }
    std::string exact = Join(directory, file);
    if (IsRegularFile(exact, refused)) {
        ::close(directory_fd);
        return exact;
    }
    // On success the listing owns the descriptor and closedir closes it; only on failure is it
    // still ours to close.
    DIR* listing = fdopendir(directory_fd);
    if (!listing) {
        ::close(directory_fd);
        return std::nullopt;
    }
    std::optional<std::string> best;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view entry_name = entry->d_name;
        // readdir has no fixed order, so the smallest name is kept: of "Foo.dll" and "FOO.DLL" the
        // second wins, as "O" sorts before "o". A name that cannot win is not opened.
        if (!EqualIgnoringCase(entry_name, file) || (best && entry_name >= *best)) continue;
        // A folder with a matching name does not displace a file. The name is copied because the
        // next readdir may overwrite the entry.
        if (IsRegularFile(Join(directory, entry_name), refused)) best = std::string(entry_name);
    }
    closedir(listing);
    if (!best) return std::nullopt;
    return Join(directory, *best);
}

const std::vector<std::string>& DefaultDirectories() {
    static const std::vector<std::string> directories = {".", kSystemDirectory};
    static const std::vector<std::string> root_only = {"."};  // "." is the root itself then
    return platform::HasFileRoot() ? root_only : directories;
}

std::optional<FileId> IdentityOf(const std::string& path) {
    const int fd = platform::OpenBeneathRoot(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool got = fstat(fd, &st) == 0;
    ::close(fd);
    if (!got) return std::nullopt;
    // Device and inode together name the file, so two hard links to it give equal ids.
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void* AllocateImage(uint64_t image_size, size_t& length) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. A size of 0 stays 0,
    // which mmap rejects, so the result is null.
    length = static_cast<size_t>((image_size + page - 1) / page * page);
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void ProtectImage(void* base, size_t length) { mprotect(base, length, PROT_READ); }

// Needs the rounded length that AllocateImage stored, not the image size.
void FreeImage(void* base, size_t length) { munmap(base, length); }

}  // namespace tarnwick::platform::loader_os

// The module loader's system side on POSIX systems.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/module_loader_os.h"

namespace tarnwick::platform::loader_os {
namespace {

// Where Debian's wine64 keeps its 64-bit PE DLLs.
constexpr const char* kSystemDirectory = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return fold(x) == fold(y);
           });
}

std::string Join(const std::string& directory, std::string_view file) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    path += file;
    return path;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<PathParts> SplitPath(std::string_view name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return PathParts{slash == 0 ? "/" : std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

// The exact spelling first, otherwise the first match in byte order.
std::optional<std::string> FindInDirectory(const std::string& directory, const std::string& file) {
    if (directory.empty() || file.empty()) return std::nullopt;
    std::string exact = Join(directory, file);
    if (IsRegularFile(exact)) return exact;
    DIR* listing = opendir(directory.c_str());
    if (!listing) return std::nullopt;
    std::optional<std::string> best;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view entry_name = entry->d_name;
        if (!EqualIgnoringCase(entry_name, file) || (best && entry_name >= *best)) continue;
        if (IsRegularFile(Join(directory, entry_name))) best = std::string(entry_name);
    }
    closedir(listing);
    if (!best) return std::nullopt;
    return Join(directory, *best);
}

const std::vector<std::string>& DefaultDirectories() {
    static const std::vector<std::string> directories = {".", kSystemDirectory};
    return directories;
}

std::optional<FileId> IdentityOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void* AllocateImage(uint64_t image_size, size_t& length) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    length = static_cast<size_t>((image_size + page - 1) / page * page);
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void ProtectImage(void* base, size_t length) { mprotect(base, length, PROT_READ); }

void FreeImage(void* base, size_t length) { munmap(base, length); }

}  // namespace tarnwick::platform::loader_os

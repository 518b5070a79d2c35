// The system side of the module loader: where DLL files are looked for, how
// two paths are known to name the same file, and the memory that an image is
// copied to (module_loader_posix.cpp, module_loader_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform::loader_os {

// A name that holds a folder separator, split at the last one.
struct PathParts {
    std::string directory;
    std::string file;  // empty when the name ends in a separator
};
std::optional<PathParts> SplitPath(std::string_view name);

// The regular file `file` in `directory` (file names compare as the system
// compares them: without regard to ASCII case), or nothing. With a --root
// (file_root.h) the directory and the file are opened beneath it, and
// `refused` is set when either would leave it.
std::optional<std::string> FindInDirectory(const std::string& directory, const std::string& file, bool& refused);

// The folders searched after the --dll-path ones, in order. With a --root:
// the root alone.
const std::vector<std::string>& DefaultDirectories();

// Identifies a file on disk, whatever path names it.
struct FileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};
// With a --root the file is opened beneath it.
std::optional<FileId> IdentityOf(const std::string& path);

// Zeroed read-write memory for an image of `image_size` bytes, in whole pages
// (the length is stored in `length`); null when none can be had. ProtectImage
// makes it read-only; FreeImage gives it back.
void* AllocateImage(uint64_t image_size, size_t& length);
void ProtectImage(void* base, size_t length);
void FreeImage(void* base, size_t length);

}  // namespace tarnwick::platform::loader_os

// Confinement of the files that clients name (--root DIR).
//
// Without a root every path is used as given. With one, every file that
// Open, the file content tools and GetProcessAddress's search open is
// resolved beneath the root and refused when it would leave it: ".." above
// the root, absolute paths outside it, symlinks that point out (and symlink
// loops). A relative path is taken relative to the root; an absolute path is
// accepted only when it names something beneath the root's canonical path.
// The check is made on the file that was opened, never on the name first, so
// a file swapped for a symlink between two requests is still refused.
//
// Linux: openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS from a
// descriptor of the root. On kernels without openat2 (before 5.6, or where a
// sandbox filters it) the path is walked one component at a time with
// O_NOFOLLOW instead: ".." is refused and so is every symlink, even one that
// stays inside the root. Windows: the file is opened, then the final path of
// the opened handle (GetFinalPathNameByHandleW) must lie beneath the final
// path of the root.
#pragma once

#include <string>

namespace tarnwick::platform {

// Sets the root; false with `message` when DIR is not a usable directory.
// Call once at start-up, before any request.
bool SetFileRoot(const std::string& directory, std::string& message);

// True when a root has been set.
bool HasFileRoot();

// The root's canonical path (empty without a root).
const std::string& FileRootPath();

// How paths are resolved beneath the root: "openat2", "walk" (O_NOFOLLOW,
// the fallback for kernels before 5.6) or "final-path" (Windows).
const char* FileRootMethod();

#if defined(_WIN32)
// Opens `path` with CreateFileA (`access`, sharing read and write, existing
// files only, `flags_and_attributes`): beneath the root when one is set
// (a relative path is taken relative to the root), as given otherwise.
// Returns the handle, or INVALID_HANDLE_VALUE (as a void*) with
// `error_number` set (an errno value; EXDEV: refused by the root).
void* OpenBeneathRoot(const std::string& path, unsigned long access, unsigned long flags_and_attributes,
                      int& error_number);
#else
// Opens `path` with `flags` (O_CLOEXEC is added): beneath the root when one
// is set, as given otherwise. Returns the descriptor, or -1 with errno set;
// EXDEV (or ELOOP) means the path was refused because it leaves the root.
int OpenBeneathRoot(const std::string& path, int flags);
#endif

// True when an errno value from an open means "refused by the root".
bool IsRootRefusal(int error_number);

}  // namespace tarnwick::platform

// A file's attributes and times as the reports show them, and the local-time
// conversion of the C library.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace tarnwick::platform {

// Attribute bits with their usual Windows values. On Windows they are the
// system's own attributes (of the opened handle). On Linux:
//   read-only  the write bit that applies to the server's user (owner, group or
//              others; any for the superuser) is clear, or the file system is
//              mounted read-only
//   hidden     the file name (last path component) starts with "."
//   system     never set
//   directory  the path names a directory
//   archive    the path names a regular file
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeHidden = 0x2;
constexpr uint32_t kAttributeSystem = 0x4;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFF;  // what a failed query gives

// Both queries open `path` as Open does: beneath the --root directory when
// one is set (file_root.h), so they look at the file Open read and refuse
// what leaves the root (a file swapped for a symlink that points out).
uint32_t QueryFileAttributes(const std::string& path);

// Seconds since 1970-01-01 00:00:00 UTC (on Windows from GetFileTime).
struct FileTimes {
    int64_t creation = 0;    // birth time where the file system keeps it, else the last status change
    int64_t last_write = 0;  // last modification of the contents
};

// The times of the regular file at `path`, read through a descriptor opened
// for reading and closed again; nothing when it cannot be opened or is refused.
std::optional<FileTimes> QueryFileTimes(const std::string& path);

// Local broken-down time of `seconds` (localtime_r; _localtime64_s on
// Windows); nothing when the conversion fails.
std::optional<std::tm> LocalTime(int64_t seconds);

}  // namespace tarnwick::platform

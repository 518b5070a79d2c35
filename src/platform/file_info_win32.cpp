// A file's attributes and times on Windows.
#include "platform/file_info.h"

#include <windows.h>

namespace tarnwick::platform {
namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

int64_t UnixSeconds(const FILETIME& time) {
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    const int64_t since_epoch = ticks - kUnixEpochIn100ns;
    // Whole seconds, rounded towards minus infinity as on POSIX systems.
    return since_epoch >= 0 ? since_epoch / 10000000 : -((-since_epoch + 9999999) / 10000000);
}

}  // namespace

uint32_t QueryFileAttributes(const std::string& path) {
    if (path.empty()) return kInvalidAttributes;
    return GetFileAttributesA(path.c_str());
}

std::optional<FileTimes> QueryFileTimes(const std::string& path) {
    if (path.empty()) return std::nullopt;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    FILETIME creation{}, last_write{};
    const bool got = GetFileType(file) == FILE_TYPE_DISK && GetFileTime(file, &creation, nullptr, &last_write);
    CloseHandle(file);
    if (!got) return std::nullopt;
    return FileTimes{UnixSeconds(creation), UnixSeconds(last_write)};
}

std::optional<std::tm> LocalTime(int64_t seconds) {
    const __time64_t t = seconds;
    std::tm out{};
    if (_localtime64_s(&out, &t) != 0) return std::nullopt;
    return out;
}

}  // namespace tarnwick::platform

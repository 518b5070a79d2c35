// A file's attributes and times on Windows.
#include "platform/file_info.h"

#include <windows.h>

#include <string>

#include "platform/file_root.h"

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
    int error_number = 0;
    // Beneath the root when one is set, as Open; FILE_FLAG_BACKUP_SEMANTICS
    // opens folders too, access 0 only reads the attributes.
    HANDLE file = static_cast<HANDLE>(OpenBeneathRoot(path, 0, FILE_FLAG_BACKUP_SEMANTICS, error_number));
    if (file == INVALID_HANDLE_VALUE) return kInvalidAttributes;
    // The attributes by the path the handle resolved to (the file opened
    // beneath the root, not the name the client gave): the system answers
    // some attributes only by path (Wine's hidden dot-files); the handle's
    // own record when the path cannot be had.
    std::wstring resolved(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, resolved.data(), static_cast<DWORD>(resolved.size()), 0);
    if (length >= resolved.size()) {
        resolved.resize(length);
        length = GetFinalPathNameByHandleW(file, resolved.data(), static_cast<DWORD>(resolved.size()), 0);
    }
    uint32_t attributes = kInvalidAttributes;
    if (length > 0 && length < resolved.size()) {
        resolved.resize(length);
        attributes = GetFileAttributesW(resolved.c_str());
    }
    if (attributes == kInvalidAttributes) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(file, &info)) attributes = info.dwFileAttributes;
    }
    CloseHandle(file);
    return attributes;
}

std::optional<FileTimes> QueryFileTimes(const std::string& path) {
    int error_number = 0;
    HANDLE file = static_cast<HANDLE>(OpenBeneathRoot(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL, error_number));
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

// --root on Windows: open, then check the final path of the opened handle.
#include "platform/file_root.h"

#include <windows.h>

#include <cerrno>
#include <vector>

namespace tarnwick::platform {
namespace {

// Confines opens to one directory by comparing paths twice, once by name and once by the file
// actually reached. SetFileRoot records two forms of the root, a full ANSI path for the name test
// and a final wide path for the handle test, and sets the flag last. OpenBeneathRoot turns a path
// into a full one, tests it against the first form, opens it, and then tests the handle's final
// path against the second. These globals have no lock, so the root has to be set before other
// threads open files.
std::string g_root_path;    // full ANSI path of the root, no trailing separator
std::wstring g_root_final;  // final path of the root ("\\?\C:\dir")
bool g_has_root = false;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Also true for "C:x" and "\x", which depend on the current drive or directory. Joining those to
// the root would give a malformed name, so FullPath resolves them and the prefix test decides.
bool IsAbsolute(const std::string& path) {
    return (path.size() >= 2 && path[1] == ':') || (!path.empty() && IsSeparator(path[0]));
}

// Works on the text alone and folds "." and "..", so "C:\data\sub\..\a" becomes "C:\data\a". A
// failure or a result too long for the buffer gives an empty string, which BeneathPrefix rejects.
std::string FullPath(const std::string& path) {
    char buffer[MAX_PATH * 4];
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
    if (length == 0 || length >= sizeof buffer) return {};
    return std::string(buffer, length);
}

std::wstring FinalPathOf(HANDLE handle) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        // When the buffer is too small, the call returns the size it needs, so the next round
        // normally fits. The loop covers a path that grows in between.
        buffer.resize(length + 1);
    }
}

// `path` equals `prefix` or lies beneath it, without regard to case.
bool BeneathPrefix(const std::wstring& path, const std::wstring& prefix, bool lexical_separators) {
    if (prefix.empty() || path.size() < prefix.size()) return false;
    if (CompareStringOrdinal(path.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                             static_cast<int>(prefix.size()), TRUE) != CSTR_EQUAL)
        return false;
    if (path.size() == prefix.size()) return true;
    // The character after the prefix must be a boundary. With the prefix "C:\data", "C:\data\a"
    // passes and "C:\database" fails, because its next character is "b". A drive root such as
    // "C:\" already ends in the separator, so whatever follows it is beneath it.
    const wchar_t next = path[prefix.size()];
    return next == L'\\' || (lexical_separators && next == L'/') || prefix.back() == L'\\';
}

std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // or written.
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        // ELOOP makes IsRootRefusal true, so a loop is reported as a refusal and not as a failed
        // open.
        case ERROR_CANT_RESOLVE_FILENAME:  // a symlink loop
            return ELOOP;
        default:
            return EINVAL;
    }
}

}  // namespace

bool SetFileRoot(const std::string& directory, std::string& message) {
    // Access 0 is enough to query attributes and the final path. CreateFileA opens a directory
    // only with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE handle = CreateFileA(directory.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        message = "--root " + directory + ": cannot open the directory";
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool is_directory =
        GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    g_root_final = FinalPathOf(handle);
    CloseHandle(handle);
    // Trailing separators are trimmed down to three characters at the least: "C:\data\" becomes
    // "C:\data", while "C:\" keeps its backslash, without which it would mean the drive's current
    // directory.
    g_root_path = FullPath(directory);
    while (g_root_path.size() > 3 && IsSeparator(g_root_path.back())) g_root_path.pop_back();
    if (!is_directory || g_root_final.empty() || g_root_path.empty()) {
        message = "--root " + directory + ": not a directory";
        return false;
    }
    g_has_root = true;
    return true;
}

bool HasFileRoot() { return g_has_root; }

const std::string& FileRootPath() { return g_root_path; }

const char* FileRootMethod() { return "final-path"; }

bool IsRootRefusal(int error_number) { return error_number == EXDEV || error_number == ELOOP; }

void* OpenBeneathRoot(const std::string& path, unsigned long access, unsigned long flags_and_attributes,
                      int& error_number) {
    if (path.empty()) {
        error_number = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    std::string target = path;
    if (g_has_root) {
        // With the root "C:\data", the path "..\x" becomes "C:\data\..\x", then "C:\x" in
        // FullPath, and is refused with EXDEV.
        if (!IsAbsolute(path)) target = g_root_path + "\\" + path;
        // The name first, so that nothing outside the root is even looked at
        // when the name alone leaves it ("..", another folder or drive).
        const std::string full = FullPath(target);
        if (!BeneathPrefix(Widen(full), Widen(g_root_path), true)) {
            error_number = EXDEV;
            return INVALID_HANDLE_VALUE;
        }
        // The string that passed the test is the one opened, so a later change of the current
        // directory cannot give it another meaning.
        target = full;
    }
    HANDLE handle = CreateFileA(target.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                flags_and_attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error_number = ErrnoOf(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    // Then the file that was opened: symlinks and junctions are resolved in
    // its final path.
    if (g_has_root && !BeneathPrefix(FinalPathOf(handle), g_root_final, false)) {
        CloseHandle(handle);
        error_number = EXDEV;
        return INVALID_HANDLE_VALUE;
    }
    error_number = 0;
    return handle;
}

}  // namespace tarnwick::platform

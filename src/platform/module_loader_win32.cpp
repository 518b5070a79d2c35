// The module loader's system side on Windows. The images are still our own
// copies: the system loader would run the DLL's code (its entry point, TLS
// callbacks and the entry points of its imports), which we never do.
#include <windows.h>

#include <cerrno>

#include "platform/file_root.h"
#include "platform/module_loader_os.h"

namespace tarnwick::platform::loader_os {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string Join(const std::string& directory, const std::string& file) {
    std::string path = directory;
    if (!path.empty() && !IsSeparator(path.back())) path += '\\';
    path += file;
    return path;
}

// The folder of a full path ("C:\dir\name.exe" -> "C:\dir").
std::string FolderOf(const std::string& path) {
    const size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

std::string ApplicationDirectory() {
    char buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return FolderOf(std::string(buffer, length));
}

std::string SystemFolder(UINT (*query)(LPSTR, UINT)) {
    char buffer[MAX_PATH];
    const UINT length = query(buffer, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::string() : std::string(buffer, length);
}

}  // namespace

std::optional<PathParts> SplitPath(std::string_view name) {
    const size_t at = name.find_last_of("\\/");
    if (at == std::string_view::npos) return std::nullopt;
    return PathParts{at == 0 ? "\\" : std::string(name.substr(0, at)), std::string(name.substr(at + 1))};
}

// The file system itself compares names without regard to case.
std::optional<std::string> FindInDirectory(const std::string& directory, const std::string& file, bool& refused) {
    if (directory.empty() || file.empty()) return std::nullopt;
    const std::string path = Join(directory, file);
    if (platform::HasFileRoot()) {
        // Opened beneath the root and checked on the handle.
        int error_number = 0;
        HANDLE handle = static_cast<HANDLE>(platform::OpenBeneathRoot(path, 0, FILE_FLAG_BACKUP_SEMANTICS, error_number));
        if (handle == INVALID_HANDLE_VALUE) {
            if (platform::IsRootRefusal(error_number)) refused = true;
            return std::nullopt;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        const bool regular = GetFileInformationByHandle(handle, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        CloseHandle(handle);
        return regular ? std::optional<std::string>(path) : std::nullopt;
    }
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return path;
}

// The system's search order for a DLL name: the application's folder, the
// system folder, the Windows folder, then the current folder.
const std::vector<std::string>& DefaultDirectories() {
    static const std::vector<std::string> root_only = {"."};  // relative to the root then
    if (platform::HasFileRoot()) return root_only;
    static const std::vector<std::string> directories = [] {
        std::vector<std::string> list;
        for (const std::string& folder : {ApplicationDirectory(), SystemFolder(GetSystemDirectoryA),
                                          SystemFolder(GetWindowsDirectoryA), std::string(".")})
            if (!folder.empty()) list.push_back(folder);
        return list;
    }();
    return directories;
}

std::optional<FileId> IdentityOf(const std::string& path) {
    int error_number = 0;
    HANDLE file = platform::HasFileRoot()
                      ? static_cast<HANDLE>(platform::OpenBeneathRoot(path, 0, FILE_ATTRIBUTE_NORMAL, error_number))
                      : CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!got) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

void* AllocateImage(uint64_t image_size, size_t& length) {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const uint64_t page = system.dwPageSize;
    length = static_cast<size_t>((image_size + page - 1) / page * page);
    // From the top of the address space, as the images of 64-bit DLLs lie
    // above 4 GiB.
    return VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE);
}

void ProtectImage(void* base, size_t length) {
    DWORD previous = 0;
    VirtualProtect(base, length, PAGE_READONLY, &previous);
}

void FreeImage(void* base, size_t /*length*/) { VirtualFree(base, 0, MEM_RELEASE); }

}  // namespace tarnwick::platform::loader_os

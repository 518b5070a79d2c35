/*
 * Walks a directory tree by path and reports its regular files. WalkRegularFiles first checks the
 * starting directory, then Walk lists one directory completely, closes the search, and visits or
 * descends in name order. The attributes that decide what happens to an entry come from the
 * listing itself, without a second query.
 */
#include "platform/dir_walk.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace tarnwick::platform {
namespace {

struct Entry {
    std::string name;
    DWORD attributes = 0;
};

std::string Joined(const std::string& directory, const std::string& name) {
    // A drive root already ends in a separator: "C:\" and "a" give "C:\a".
    if (!directory.empty() && (directory.back() == '\\' || directory.back() == '/')) return directory + name;
    return directory + "\\" + name;
}

// The entries of `directory`, sorted by name; false when it cannot be read.
bool SortedEntries(const std::string& directory, std::vector<Entry>& entries) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileExA(Joined(directory, "*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    // A search that finds nothing counts as an empty directory, not as a failure; other errors
    // return false and Walk skips the directory.
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        // Copied because FindNextFileA overwrites the record.
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        entries.push_back({name, found.dwFileAttributes});
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

void Walk(const std::string& directory, const std::function<void(const std::string&)>& visit) {
    std::vector<Entry> entries;
    if (!SortedEntries(directory, entries)) return;
    for (const Entry& entry : entries) {
        // Symlinks and junctions are reparse points: neither followed nor visited.
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        // Junctions and directory symlinks carry this bit too, so the reparse test has to come
        // first.
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            Walk(Joined(directory, entry.name), visit);
        } else if (!(entry.attributes & FILE_ATTRIBUTE_DEVICE)) {
            visit(Joined(directory, entry.name));
        }
    }
}

}  // namespace

bool WalkRegularFiles(const std::string& directory, const std::function<void(const std::string&)>& visit,
                      std::string& error) {
    if (!IsPlainDirectory(directory)) {
        error = "not a directory that can be read";
        return false;
    }
    Walk(directory, visit);
    return true;
}

bool IsPlainDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass the directory test alone.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace tarnwick::platform

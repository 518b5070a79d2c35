/*
 * Reads the server command from the environment once and derives the rest from its last word: the
 * platform, and through it the form of paths, path lists, the system DLL folder and creation
 * times. Command and platform are function-local statics, so changing TARNWICK_SERVER_CMD after
 * the first call has no effect.
 */
#include "support/target_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

namespace tarnwick::test {

const std::vector<std::string>& ServerCommand() {
    static const std::vector<std::string> command = [] {
        std::vector<std::string> words;
        const char* text = std::getenv("TARNWICK_SERVER_CMD");
        if (text && *text) {
            std::istringstream in(text);
            // Splits on whitespace only and gives quotes no meaning, so a path containing a blank
            // becomes two words.
            for (std::string word; in >> word;) words.push_back(word);
        }
        // Also covers a variable holding only blanks. The list is therefore never empty, which
        // back() in TargetPlatform relies on.
        if (words.empty()) words.push_back(TARNWICK_SERVER_BINARY);
        return words;
    }();
    return command;
}

ServerPlatform TargetPlatform() {
    static const ServerPlatform platform = [] {
        const std::string& program = ServerCommand().back();
        // The size test keeps the subtraction from wrapping on short names. The match is
        // case-sensitive.
        const bool exe = program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
        return exe ? ServerPlatform::kWindows : ServerPlatform::kLinux;
    }();
    return platform;
}

std::string ServerPath(const std::string& host_path) {
    if (TargetPlatform() != ServerPlatform::kWindows || host_path.empty() || host_path[0] != '/') return host_path;
    std::string path = "Z:" + host_path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string ServerPathList(const std::vector<std::string>& host_dirs) {
    const char separator = TargetPlatform() == ServerPlatform::kWindows ? ';' : ':';
    std::string list;
    for (const std::string& dir : host_dirs) {
        if (!list.empty()) list += separator;
        list += ServerPath(dir);
    }
    return list;
}

std::string SystemDllDirectory() {
    if (TargetPlatform() == ServerPlatform::kLinux) return "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
    const char* prefix = std::getenv("WINEPREFIX");
    const char* home = std::getenv("HOME");
    const std::string root = prefix && *prefix ? prefix : std::string(home ? home : "") + "/.wine";
    return root + "/drive_c/windows/system32";
}

int64_t ServerCreationTime(const std::string& host_path) {
    struct statx stx {};
    // A failed call is recorded without ending the function; the zeroed struct then yields 0.
    EXPECT_EQ(statx(AT_FDCWD, host_path.c_str(), 0, STATX_BTIME | STATX_CTIME | STATX_MTIME, &stx), 0);
    if (TargetPlatform() == ServerPlatform::kWindows) return stx.stx_mtime.tv_sec;
    return (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : stx.stx_ctime.tv_sec;
}

}  // namespace tarnwick::test

// Which build of the server the end-to-end tests run against.
//
// By default the tests start the Linux binary of this build. The environment
// variable TARNWICK_SERVER_CMD names another command, as words separated by
// blanks, for instance the Windows build under Wine:
//   TARNWICK_SERVER_CMD="/usr/lib/wine/wine64 /path/to/tarnwick-server.exe"
// A command whose last word ends in ".exe" is the Windows build: it sees the
// test files through Wine's drive Z: and runs on the Windows platform layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::test {

enum class ServerPlatform { kLinux, kWindows };

// The command that starts the server (program and leading arguments).
const std::vector<std::string>& ServerCommand();

// The platform the server under test runs on.
ServerPlatform TargetPlatform();

// A path on this machine as the server under test names it: unchanged for
// the Linux build; for the Windows build an absolute path becomes a Wine
// drive-Z path ("/tmp/a/b.exe" -> "Z:\tmp\a\b.exe"). Relative paths and
// texts that are not paths stay as they are.
std::string ServerPath(const std::string& host_path);

// A list of folders for --dll-path, each one as ServerPath gives it, joined
// by the server's list separator.
std::string ServerPathList(const std::vector<std::string>& host_dirs);

// The creation time, in seconds since 1970, that the server under test
// reports for a file on this machine: on Linux the birth time where the file
// system keeps it, else the status change time; under Wine the last write
// time (Wine on Linux reports that as the creation time).
int64_t ServerCreationTime(const std::string& host_path);

// The host folder that the server under test searches as its system
// directory for DLLs: Wine's 64-bit PE DLLs for the Linux build, the
// system32 folder of the Wine prefix for the Windows build.
std::string SystemDllDirectory();

}  // namespace tarnwick::test

// A test that holds on one platform only starts with this line, giving the
// reason; against the other platform's build it is reported as skipped:
//   ONLY_ON_SERVER_PLATFORM(kLinux, "Wine cannot open a FIFO without blocking");
#define ONLY_ON_SERVER_PLATFORM(platform, reason)                                                   \
    do {                                                                                            \
        if (::tarnwick::test::TargetPlatform() != ::tarnwick::test::ServerPlatform::platform)       \
            GTEST_SKIP() << "holds on " #platform " only: " << (reason);                            \
    } while (0)

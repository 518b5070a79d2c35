// Running another program from a test (python3-pefile, osslsigncode, the
// mingw-w64 tools) and reading what it printed; and finding a value in a
// reply by a dotted path.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

namespace tarnwick::test {

struct CommandResult {
    int status = -1;  // as pclose gives it; -1 when the command could not start
    std::string output;  // its standard output (add 2>&1 to the command for its errors too)
};

// `command` run by /bin/sh.
CommandResult RunCommand(const std::string& command);

// `text` split at its newlines (the last line kept without one).
std::vector<std::string> Lines(const std::string& text);

// The item at `path` under `item`: keys and array positions joined by dots
// ("sections.0.name"); null when the path leads nowhere.
const cJSON* FindPath(const cJSON* item, const std::string& path);

}  // namespace tarnwick::test

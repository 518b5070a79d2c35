/*
 * Runs shell commands and picks values out of JSON replies for the tests. RunCommand collects the
 * output that Lines then splits, while FindPath walks a parsed tree and returns a pointer into it,
 * valid as long as the tree.
 */
#include "support/command.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace tarnwick::test {

CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    result.status = pclose(pipe);
    return result;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const cJSON* FindPath(const cJSON* item, const std::string& path) {
    std::istringstream parts(path);
    std::string part;
    // A step that starts with a digit is taken as an array position, so "0.name" reads element 0
    // and then its key.
    while (item && std::getline(parts, part, '.'))
        item = !part.empty() && std::isdigit(static_cast<unsigned char>(part[0]))
                   ? cJSON_GetArrayItem(item, std::stoi(part))
                   : cJSON_GetObjectItemCaseSensitive(item, part.c_str());
    return item;
}

}  // namespace tarnwick::test

/*
 * Builds the small PE file that the content tests search, and the reply texts they compare.
 * ErrorBody writes the expected error reply by hand, while JsonAt parses a real reply and prints
 * one member of it.
 */
#include "support/file_tools.h"

#include <cstdlib>
#include <memory>
#include <sstream>

namespace tarnwick::test {

PeBuilder FileToolsFixture() {
    PeBuilder pe;
    // Memory address 0x1000 and file offset 0x400 differ on purpose of the layout: file offset
    // plus 0xC00 gives the RVA inside .text.
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.file_size = kFixtureSize;
    const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    pe.Patch(0x300, text("needle"));
    pe.Patch(0x480, text("needle"));
    pe.Patch(0x680, text("needle"));
    pe.Patch(0x6FC, text("xZZZ"));
    pe.Patch(0x400, {0xC3});
    pe.Patch(0x410, {0x90, 0x90, 0x06, 0x06});
    pe.Patch(0x420, {0x90, 0xE8, 0x0A, 0x00, 0x00, 0x00});
    pe.Patch(0x430, {0x06});
    pe.Patch(0x4A0, text("aaaa"));
    pe.Patch(0x4B0, {0x01, 0x00, 0x00, 0x00, 0x00, 0x01});
    pe.Patch(0x4C0, {0xFF, 0x12, 0xFF, 0x34, 0xFF});
    pe.Patch(0x4E0, {0x09, 0x7F, 0x80, 0x20, 0x22, 0x5C, 0x41});
    return pe;
}

std::string ErrorBody(const std::string& error) {
    std::string quoted;
    for (char c : error) {
        // Quotes and backslashes get a backslash, as JSON needs; other characters pass unchanged,
        // so control characters do not belong in `error`.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return Envelope("error", "{\"error\":\"" + quoted + "\"}");
}

std::string JsonAt(const std::string& body, const std::string& path) {
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(body.c_str()), cJSON_Delete);
    const cJSON* item = root.get();
    std::stringstream steps(path);
    std::string step;
    while (item && std::getline(steps, step, '.')) {
        if (cJSON_IsArray(item)) item = cJSON_GetArrayItem(item, std::atoi(step.c_str()));
        else item = cJSON_GetObjectItemCaseSensitive(item, step.c_str());
    }
    if (!item) return "<missing>";
    // The printed text is allocated by cJSON, so it is copied and then released with cJSON_free.
    char* printed = cJSON_PrintUnformatted(item);
    std::string out = printed ? printed : "";
    cJSON_free(printed);
    return out;
}

}  // namespace tarnwick::test

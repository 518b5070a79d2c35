// A reply parsed once, with its values read by dotted paths below "result".
#pragma once

#include "support/command.h"
#include "support/server_process.h"

#include <cjson/cJSON.h>

#include <string>

namespace tarnwick::test {

class ParsedReply {
public:
    explicit ParsedReply(const HttpResponse& r) : status(r.status), json(cJSON_Parse(r.body.c_str())) {}
    ~ParsedReply() { cJSON_Delete(json); }
    ParsedReply(const ParsedReply&) = delete;
    ParsedReply& operator=(const ParsedReply&) = delete;

    // The item at `path` under "result" (see FindPath); null when absent.
    const cJSON* At(const std::string& path) const {
        return FindPath(cJSON_GetObjectItemCaseSensitive(json, "result"), path);
    }
    // The text at `path`, or "<missing PATH>" so that a failed comparison names the path.
    std::string Text(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsString(item) ? item->valuestring : "<missing " + path + ">";
    }
    // The number at `path`, or -1 when absent.
    double Number(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsNumber(item) ? item->valuedouble : -1;
    }
    bool Has(const std::string& path) const { return At(path) != nullptr; }

    int status = 0;
    cJSON* json = nullptr;
};

}  // namespace tarnwick::test

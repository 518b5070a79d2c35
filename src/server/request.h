// Request parsing and interface dispatch, by the interface table.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/handler_result.h"
#include "frame/request_context.h"
#include "server/interface_table.h"

namespace tarnwick {

// The owner of a parsed JSON document (a request's body, a batch record).
struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The type of a request that names no interface, or whose parameters fail
// its interface's check.
inline constexpr int32_t kRejected = 0;

struct ParsedRequest {
    int32_t type = kRejected;  // the interface's number
    // The string parameters after rewriting; for a request rejected by a
    // parameter check, the check's message alone.
    std::vector<std::string> params;
};

// Checks the request body and the parameters of its interface.
ParsedRequest ParseRequest(const cJSON* body);

// What the interface of an accepted request does with its session's file.
FileUse FileUseOf(const ParsedRequest& request);
// ChangesFile of its interface.
bool ChangesFile(const ParsedRequest& request);

// Calls the handler of an accepted request on `context` (for one that uses
// the opened file, the context SessionTable::Run makes).
HandlerResult Dispatch(RequestContext& context, const ParsedRequest& request);

}  // namespace tarnwick

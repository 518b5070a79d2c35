// Request parsing and interface dispatch, by the interface table.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/handler_result.h"
#include "frame/request_context.h"
#include "server/interface_table.h"

namespace tarnwick {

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

// The reply's "result" text of a handler's outcome: the text it wrote, or
// its tree printed; an empty text when it has neither, nothing when the tree
// cannot be printed. Takes the text out of `outcome`; throws std::bad_alloc.
std::optional<JsonText> ResultText(HandlerResult& outcome);

}  // namespace tarnwick

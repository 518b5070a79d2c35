/*
 * Turns a JSON body into an interface number and parameters, then looks that number up again to
 * answer questions about the interface or to call its handler. ParseRequest comes first; the
 * exported functions after it take its result. Nothing is kept between calls.
 */
#include "server/request.h"

#include <cstring>
#include <string_view>

namespace tarnwick {
namespace {

// Keys are compared with regard to case, and of duplicate keys the first one counts.
const cJSON* Member(const cJSON* body, const char* key) {
    if (!cJSON_IsObject(body)) return nullptr;
    for (const cJSON* item = body->child; item; item = item->next)
        if (item->string && std::strcmp(item->string, key) == 0) return item;
    return nullptr;
}

bool IsStringWithValue(const cJSON* item) { return cJSON_IsString(item) && item->valuestring; }

}  // namespace

ParsedRequest ParseRequest(const cJSON* body) {
    ParsedRequest request;
    const cJSON* klass = Member(body, "class");
    const cJSON* interface = Member(body, "interface");
    const cJSON* params = Member(body, "params");
    if (!IsStringWithValue(klass) || !IsStringWithValue(interface) || !cJSON_IsArray(params)) return request;
    // Items that are not strings are dropped, not refused, so ["a", 5] arrives as one parameter.
    for (const cJSON* item = params->child; item; item = item->next)
        if (IsStringWithValue(item)) request.params.emplace_back(item->valuestring);
    if (std::strcmp(klass->valuestring, "PE") != 0) return request;
    const InterfaceRow* row = FindInterface(std::string_view(interface->valuestring));
    if (!row) return request;
    if (row->check) {
        if (auto message = row->check(request.params)) {
            request.params.assign(1, *message);
            return request;
        }
    }
    // Set last, so each earlier return leaves the type at kRejected.
    request.type = row->number;
    return request;
}

FileUse FileUseOf(const ParsedRequest& request) {
    const InterfaceRow* row = FindInterface(request.type);
    return row ? row->file : FileUse::kNone;
}

bool ChangesFile(const ParsedRequest& request) {
    const InterfaceRow* row = FindInterface(request.type);
    return row && ChangesFile(*row);
}

HandlerResult Dispatch(RequestContext& context, const ParsedRequest& request) {
    const InterfaceRow* row = FindInterface(request.type);
    if (!row) return HandlerResult::Error("Unknown request type");
    return row->handler(context, request.params);
}

}  // namespace tarnwick

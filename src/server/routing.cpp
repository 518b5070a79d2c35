#include "server/routing.h"

#include <cstdlib>
#include <cstring>

#include "platform/kernel.h"
#include "server/request.h"

namespace tarnwick {
namespace {

constexpr const char* kJsonHeaders = "Content-Type: application/json\r\n";
constexpr const char* kMethodNotAllowedHeaders = "Content-Type: application/json\r\nAllow: GET,POST\r\n";

constexpr char kMethodNotAllowed[] = "{\"status\":\"error\",\"error\":\"Method not allowed\"}";
constexpr char kNotFound[] = "{\"status\":\"error\",\"error\":\"Resource not found\"}";
constexpr char kInvalidJson[] = "{\"status\":\"error\",\"error\":\"Invalid JSON\"}";
constexpr char kInvalidParameters[] = "{\"status\":\"error\",\"error\":\"Invalid parameters\"}";
constexpr char kFailedToGenerate[] = "{\"status\":\"error\",\"error\":\"Failed to generate response\"}";

std::string Description() {
    std::string text = "{\"status\":\"success\",\"plugin_info\":{\"version\":\"1.0.0\",\"author\":\"Brannoc\","
                       "\"description\":\"Windows HTTP Debugging Interface\",\"compile_date\":\"";
    text += BuildDate();
    text += "\",\"compile_time\":\"";
    text += BuildTime();
    text += "\"}}";
    return text;
}

HttpReply HandlePost(std::string_view body) {
    JsonPtr parsed(cJSON_ParseWithLengthOpts(body.data(), body.size(), nullptr, 0));
    if (!parsed) return {400, kJsonHeaders, kInvalidJson};
    const ParsedRequest request = ParseRequest(parsed.get());
    if (request.type == kRejected) return {400, kJsonHeaders, kInvalidParameters};
    HandlerResult outcome = Dispatch(request);

    JsonPtr envelope(cJSON_CreateObject());
    if (!envelope) return {500, kJsonHeaders, kFailedToGenerate};
    cJSON_AddStringToObject(envelope.get(), "status", outcome.ok ? "success" : "error");
    if (outcome.result) cJSON_AddItemToObject(envelope.get(), "result", outcome.result.release());
    cJSON_AddNumberToObject(envelope.get(), "timestamp", static_cast<double>(platform::GetTickCount()));
    char* printed = cJSON_PrintUnformatted(envelope.get());
    if (!printed) return {500, kJsonHeaders, kFailedToGenerate};
    // The printed text goes out as it is, released once it has been written.
    const size_t length = std::strlen(printed);
    return {outcome.ok ? 200 : 400, kJsonHeaders, mg_buffer{std::shared_ptr<const char>(printed, cJSON_free), length}};
}

}  // namespace

const char* BuildDate() { return __DATE__; }
const char* BuildTime() { return __TIME__; }

HttpReply MethodNotAllowed() { return {405, kMethodNotAllowedHeaders, kMethodNotAllowed}; }

HttpReply NotFound() { return {404, kJsonHeaders, kNotFound}; }

HttpReply Route(std::string_view method, std::string_view path, std::string_view body) {
    if (method != "GET" && method != "POST") return MethodNotAllowed();
    if (path == "/") {
        if (method == "GET") return {200, kJsonHeaders, Description()};
        return HandlePost(body);
    }
    return NotFound();
}

void RoutingHandler(mg_connection* c, int ev, void* ev_data) {
    if (ev != MG_EV_HTTP_MSG) return;
    const auto* hm = static_cast<const mg_http_message*>(ev_data);
    HttpReply reply = Route(std::string_view(hm->method.buf, hm->method.len),
                            std::string_view(hm->uri.buf, hm->uri.len), std::string_view(hm->body.buf, hm->body.len));
    mg_http_reply_body(c, reply.status, reply.headers, std::move(reply.body));
}

}  // namespace tarnwick

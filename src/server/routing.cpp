#include "server/routing.h"

#include <memory>
#include <new>
#include <string>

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

    try {
        // The envelope goes around the result's text in place: a written result
        // is neither parsed nor copied; a tree result is printed first.
        JsonText text = std::move(outcome.text);
        if (!text && outcome.result) {
            char* printed = cJSON_PrintUnformatted(outcome.result.get());
            if (!printed) return {500, kJsonHeaders, kFailedToGenerate};
            const std::unique_ptr<char, void (*)(void*)> owner(printed, cJSON_free);
            text = JsonText::Copy(printed);
        }
        char stamp[kJsonNumberChars];
        std::string tail = text ? ",\"timestamp\":" : "\"timestamp\":";
        tail.append(stamp, FormatJsonNumber(static_cast<double>(platform::GetTickCount()), stamp));
        tail += '}';
        const char* head = outcome.ok ? "{\"status\":\"success\"," : "{\"status\":\"error\",";
        if (!text) return {outcome.ok ? 200 : 400, kJsonHeaders, head + tail};
        text.Wrap(std::string(head) + "\"result\":", tail);
        const size_t length = text.view().size();
        return {outcome.ok ? 200 : 400, kJsonHeaders, mg_buffer{text.Share(), length}};
    } catch (const std::bad_alloc&) {
        return {500, kJsonHeaders, kFailedToGenerate};
    }
}

}  // namespace

const char* BuildDate() { return __DATE__; }
const char* BuildTime() { return __TIME__; }

HttpReply Route(std::string_view method, std::string_view path, std::string_view body) {
    if (method != "GET" && method != "POST") return {405, kMethodNotAllowedHeaders, kMethodNotAllowed};
    if (path == "/") {
        if (method == "GET") return {200, kJsonHeaders, Description()};
        return HandlePost(body);
    }
    return {404, kJsonHeaders, kNotFound};
}

void RoutingHandler(mg_connection* c, int ev, void* ev_data) {
    if (ev != MG_EV_HTTP_MSG) return;
    const auto* hm = static_cast<const mg_http_message*>(ev_data);
    HttpReply reply = Route(std::string_view(hm->method.buf, hm->method.len),
                            std::string_view(hm->uri.buf, hm->uri.len), std::string_view(hm->body.buf, hm->body.len));
    mg_http_reply_body(c, reply.status, reply.headers, std::move(reply.body));
}

}  // namespace tarnwick

#include "server/routing.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/kernel.h"
#include "server/request.h"

namespace tarnwick {
namespace {

constexpr const char* kJsonHeaders = "Content-Type: application/json\r\n";
constexpr const char* kMethodNotAllowedHeaders = "Content-Type: application/json\r\nAllow: GET,POST\r\n";

constexpr std::string_view kMethodNotAllowed = "{\"status\":\"error\",\"error\":\"Method not allowed\"}";
constexpr std::string_view kNotFound = "{\"status\":\"error\",\"error\":\"Resource not found\"}";
constexpr std::string_view kInvalidJson = "{\"status\":\"error\",\"error\":\"Invalid JSON\"}";
constexpr std::string_view kInvalidParameters = "{\"status\":\"error\",\"error\":\"Invalid parameters\"}";
constexpr std::string_view kFailedToGenerate = "{\"status\":\"error\",\"error\":\"Failed to generate response\"}";

std::string Description() {
    std::string text = "{\"status\":\"success\",\"plugin_info\":{\"version\":\"1.0.0\",\"author\":\"Brannoc\","
                       "\"description\":\"Windows HTTP Debugging Interface\",\"compile_date\":\"";
    text += BuildDate();
    text += "\",\"compile_time\":\"";
    text += BuildTime();
    text += "\"}}";
    return text;
}

http::Response HandlePost(std::string_view body) {
    JsonPtr parsed(cJSON_ParseWithLengthOpts(body.data(), body.size(), nullptr, 0));
    if (!parsed) return {400, kJsonHeaders, http::Body::Static(kInvalidJson)};
    const ParsedRequest request = ParseRequest(parsed.get());
    if (request.type == kRejected) return {400, kJsonHeaders, http::Body::Static(kInvalidParameters)};
    HandlerResult outcome = Dispatch(request);

    JsonPtr envelope(cJSON_CreateObject());
    if (!envelope) return {500, kJsonHeaders, http::Body::Static(kFailedToGenerate)};
    cJSON_AddStringToObject(envelope.get(), "status", outcome.ok ? "success" : "error");
    if (outcome.result) cJSON_AddItemToObject(envelope.get(), "result", outcome.result.release());
    cJSON_AddNumberToObject(envelope.get(), "timestamp", static_cast<double>(platform::GetTickCount()));
    char* printed = cJSON_PrintUnformatted(envelope.get());
    if (!printed) return {500, kJsonHeaders, http::Body::Static(kFailedToGenerate)};
    // The printed text goes out as it is, released once it has been written.
    const size_t length = std::strlen(printed);
    return {outcome.ok ? 200 : 400, kJsonHeaders, http::Body{std::shared_ptr<const char>(printed, cJSON_free), length}};
}

}  // namespace

const char* BuildDate() { return __DATE__; }
const char* BuildTime() { return __TIME__; }

http::Response MethodNotAllowed() { return {405, kMethodNotAllowedHeaders, http::Body::Static(kMethodNotAllowed)}; }

http::Response NotFound() { return {404, kJsonHeaders, http::Body::Static(kNotFound)}; }

http::Response Route(const http::Request& request) {
    const std::string_view method = request.method;
    if (method != "GET" && method != "POST") return MethodNotAllowed();
    if (request.path == "/") {
        if (method == "GET") return {200, kJsonHeaders, Description()};
        return HandlePost(request.body);
    }
    return NotFound();
}

}  // namespace tarnwick

// HTTP routing and the response envelope.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_kit.h"

namespace tarnwick {

struct HttpReply {
    HttpReply(int status_code, const char* extra_headers, std::string text)
        : status(status_code), headers(extra_headers), body(mg_buffer::FromString(std::move(text))) {}
    HttpReply(int status_code, const char* extra_headers, mg_buffer printed)
        : status(status_code), headers(extra_headers), body(std::move(printed)) {}

    std::string_view text() const { return std::string_view(body.data.get(), body.len); }

    int status = 200;
    const char* headers = "";  // extra header lines, each ending in "\r\n"
    mg_buffer body;
};

// What a request gets back; method and path compare byte for byte.
HttpReply Route(std::string_view method, std::string_view path, std::string_view body);

// The fixed replies to a method other than GET or POST (405) and to a path
// that names nothing (404).
HttpReply MethodNotAllowed();
HttpReply NotFound();

// The event handler registered on the listener.
void RoutingHandler(mg_connection* c, int ev, void* ev_data);

// The build date ("Oct 26 2025") and time ("11:25:40").
const char* BuildDate();
const char* BuildTime();

}  // namespace tarnwick

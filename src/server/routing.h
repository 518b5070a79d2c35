// HTTP routing and the response envelope.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_kit.h"

namespace tarnwick {

struct HttpReply {
    int status = 200;
    const char* headers = "";  // extra header lines, each ending in "\r\n"
    std::string body;
};

// What a request gets back; method and path compare byte for byte.
HttpReply Route(std::string_view method, std::string_view path, std::string_view body);

// The event handler registered on the listener.
void RoutingHandler(mg_connection* c, int ev, void* ev_data);

// The build date ("Oct 26 2025") and time ("11:25:40").
const char* BuildDate();
const char* BuildTime();

}  // namespace tarnwick

// HTTP routing and the response envelope: a pure function from a request to
// its response.
#pragma once

#include "http/message.h"

namespace tarnwick {

// What a request gets back; method and path compare byte for byte.
http::Response Route(const http::Request& request);

// The fixed replies to a method other than GET or POST (405) and to a path
// that names nothing (404).
http::Response MethodNotAllowed();
http::Response NotFound();

// The build date ("Oct 26 2025") and time ("11:25:40").
const char* BuildDate();
const char* BuildTime();

}  // namespace tarnwick

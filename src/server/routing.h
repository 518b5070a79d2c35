// HTTP routing and the response envelope: a pure function from a request to
// its response (Part 1.2).
#pragma once

#include "http/message.h"

namespace tarnwick {

// What a request gets back; method and path compare byte for byte.
http::Response Route(const http::Request& request);

// The build date ("Oct 26 2025") and time ("11:25:40").
const char* BuildDate();
const char* BuildTime();

}  // namespace tarnwick

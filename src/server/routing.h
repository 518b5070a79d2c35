// HTTP routing and the response envelope: a pure function from a request to
// its response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tarnwick {

// What routing needs besides the request.
struct RoutePolicy {
    // --token-file: every request except GET / must carry
    // "Authorization: Bearer <token>"; others get 401. Empty: no token.
    std::string token;
};

// What a request gets back; method and path compare byte for byte.
http::Response Route(const http::Request& request, const RoutePolicy& policy);
http::Response Route(const http::Request& request);  // with no token

// The reply to a request whose reply would push the held reply bytes over
// the --max-reply-memory budget of `megabytes`: 503 with Retry-After.
http::Response OverBudgetResponse(uint64_t megabytes);

// True when `given` equals `expected`; the time taken depends only on the
// length of `expected`, not on where the two differ.
bool SameSecret(std::string_view given, std::string_view expected);

// The fixed replies to a method other than GET or POST (405) and to a path
// that names nothing (404).
http::Response MethodNotAllowed();
http::Response NotFound();

// The build date ("Oct 26 2025") and time ("11:25:40").
const char* BuildDate();
const char* BuildTime();

}  // namespace tarnwick

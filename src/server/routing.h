// HTTP routing and the response envelope: a pure function from a request to
// its response.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"
#include "server/sessions.h"

namespace tarnwick {

// What routing needs besides the request.
struct RoutePolicy {
    // --token-file: every request except GET / must carry
    // "Authorization: Bearer <token>"; others get 401. Empty: no token.
    std::string token;
    // The opened files, one per session, and their bounds; copies of a
    // policy share them.
    std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
};

// The request header that names a session, echoed on its replies.
inline constexpr std::string_view kSessionHeader = "Tarnwick-Session";

// What a request gets back; method and path compare byte for byte. A
// request with a malformed Tarnwick-Session header gets 400; the reply to
// one with a valid header carries the header back.
http::Response Route(const http::Request& request, const RoutePolicy& policy);
// With no token, and one session table kept for the life of the process.
http::Response Route(const http::Request& request);

// The reply to a request whose reply would push the held reply bytes over
// the --max-reply-memory budget of `megabytes`: 503 with Retry-After.
http::Response OverBudgetResponse(uint64_t megabytes);

// The fixed replies to a method other than GET or POST (405) and to a path
// that names nothing (404).
http::Response MethodNotAllowed();
http::Response NotFound();

// The build date ("Oct 26 2025") and time ("11:25:40").
const char* BuildDate();
const char* BuildTime();

}  // namespace tarnwick

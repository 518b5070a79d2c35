// HTTP routing and the response envelope: a pure function from a request to
// its response.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/yara_settings.h"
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
    // How Open reads files (--max-file-size, --verbose, --pe32); every
    // handler's context carries it.
    OpenSettings open_settings;
    // How YaraScan runs (--yara-rules, --yara-timeout, --yara-max-matches,
    // --yara-client-rules); every handler's context carries it too.
    YaraScanSettings yara;
    // Browser pages: a request that carries an Origin header is served only
    // when it comes from the workbench, "http://HOST:PORT" with the
    // workbench's port and a HOST that AllowedHost accepts; others get 403.
    // 0: no workbench, every Origin is refused.
    uint16_t workbench_port = 0;
    // A listener bound to a loopback address serves only requests whose Host
    // header (when present) names a loopback address or "localhost", or one
    // of allowed_hosts (--allow-host); others get 403 (DNS rebinding).
    bool loopback_hosts_only = false;
    std::vector<std::string> allowed_hosts;
};

// True when `host` (a Host header or an origin's host, with or without a
// port) names a loopback address, "localhost" or one of `allowed` (names
// compared without regard to case).
bool AllowedHost(std::string_view host, const std::vector<std::string>& allowed);

// The request header that names a session, echoed on its replies.
inline constexpr std::string_view kSessionHeader = "Tarnwick-Session";

// What a request gets back; method and path compare byte for byte. A
// request from a foreign Origin or Host (see RoutePolicy) gets 403 first; a
// request with a malformed Tarnwick-Session header gets 400; the reply to
// one with a valid header carries the header back.
http::Response Route(const http::Request& request, const RoutePolicy& policy);
// With no token, and one session table kept for the life of the process.
http::Response Route(const http::Request& request);

// The reply to a request whose reply would push the held reply bytes over
// the --max-reply-memory budget of `megabytes`: 503 with Retry-After.
http::Response OverBudgetResponse(uint64_t megabytes);

// The 403 reply to a request from a foreign Origin or Host; nothing when
// `policy` lets it through.
std::optional<http::Response> RefuseForeign(const http::Request& request, const RoutePolicy& policy);

// The fixed replies to a method other than GET or POST (405) and to a path
// that names nothing (404).
http::Response MethodNotAllowed();
http::Response NotFound();

// The build date ("Oct 26 2025") and time ("11:25:40").
const char* BuildDate();
const char* BuildTime();

}  // namespace tarnwick

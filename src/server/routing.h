// HTTP routing and the response envelope: a pure function from a request to
// its response.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/reply_budget.h"
#include "frame/yara_settings.h"
#include "http/http_server.h"
#include "http/message.h"
#include "server/request.h"
#include "server/sessions.h"
#include "server/work_pool.h"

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
    // The reply memory budget (--max-reply-memory) the written replies are
    // charged to as they grow; one that outgrows it is answered with
    // OverBudgetResponse. Null: not charged. Copies of a policy (the two
    // listeners') share it.
    std::shared_ptr<ReplyBudget> reply_budget;
};

// The budget of --max-reply-memory as the listeners keep it: the reply
// bytes `held` (the counter the listeners share), beside the bytes `files`
// of the sessions' opened files, within `limit` bytes.
class ListenerReplyBudget final : public ReplyBudget {
public:
    ListenerReplyBudget(std::shared_ptr<std::atomic<uint64_t>> held, const std::atomic<uint64_t>& files,
                        uint64_t limit)
        : held_(std::move(held)), files_(files), limit_(limit) {}
    bool Take(uint64_t bytes) override { return http::ReserveReplyBytes(*held_, files_.load(), limit_, bytes); }
    void Give(uint64_t bytes) override { *held_ -= bytes; }

private:
    std::shared_ptr<std::atomic<uint64_t>> held_;
    const std::atomic<uint64_t>& files_;
    uint64_t limit_;
};

// True when `host` (a Host header or an origin's host, with or without a
// port) names a loopback address, "localhost" or one of `allowed` (names
// compared without regard to case).
bool AllowedHost(std::string_view host, const std::vector<std::string>& allowed);

// The request header that names a session, echoed on its replies.
inline constexpr std::string_view kSessionHeader = "Tarnwick-Session";

// A request that names an interface and passed every check: the call of
// its handler, to be run in its session (Perform).
struct PendingCall {
    ParsedRequest request;
    FileUse file_use = FileUse::kNone;
    std::string session;      // its token; empty: the default session
    bool echo_session = false;  // the reply carries the Tarnwick-Session header
    bool changes_file = false;  // Open or Close: runs even when its client has gone
};

// Routing's decision on a request: its response, or the call that makes it.
struct Routed {
    http::Response response;          // when there is no call
    std::optional<PendingCall> call;
};

// What a request gets back; method and path compare byte for byte. A
// request from a foreign Origin or Host (see RoutePolicy) gets 403 first; a
// request with a malformed Tarnwick-Session header gets 400; the reply to
// one with a valid header carries the header back. Everything but the
// handler's call is decided here, without touching a session.
Routed Prepare(const http::Request& request, const RoutePolicy& policy);
// Runs the call on its session's file and wraps its result in the envelope.
// `cancelled`: set when the client has gone (see RequestContext); null: never.
// A call whose written reply outgrew policy.reply_budget answers
// OverBudgetResponse, the reply the listeners give one that does not fit.
http::Response Perform(const PendingCall& call, const RoutePolicy& policy, const std::atomic<bool>* cancelled);

// Prepare and Perform in the calling thread.
http::Response Route(const http::Request& request, const RoutePolicy& policy);
// With no token, and one session table kept for the life of the process.
http::Response Route(const http::Request& request);

// Answers a routed request through `reply`: at once when routing decided
// it, else by its call on `pool`, in the lane of its session (a call that
// uses no file in a lane of its own). A call whose client has gone before
// it runs is dropped (unless it changes its session's file), and its reply
// is never written.
void Serve(Routed routed, const std::shared_ptr<const RoutePolicy>& policy, WorkPool& pool, http::Reply reply);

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

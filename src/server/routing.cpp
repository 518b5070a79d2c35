/*
 * Takes an HTTP request through refusal checks, parsing and the interface call to a response.
 * Prepare does the part that needs no handler: it ends either in a finished response or in a
 * PendingCall with its own copies of the session name and parameters, which can outlive the
 * request. Perform runs such a call and has its result wrapped in a JSON envelope. Route does both
 * in turn on the caller's thread, while Serve takes what Prepare returned and gives the call to a
 * WorkPool. Sessions and the reply budget are shared between calls through the RoutePolicy.
 */
#include "server/routing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
constexpr std::string_view kUnauthorized = "{\"status\":\"error\",\"error\":\"Unauthorized\"}";
constexpr const char* kUnauthorizedHeaders = "Content-Type: application/json\r\nWWW-Authenticate: Bearer\r\n";
constexpr std::string_view kCannotMint =
    "{\"status\":\"error\",\"error\":\"Cannot make a session token: the system's random generator failed\"}";
constexpr std::string_view kFailedToGenerate = "{\"status\":\"error\",\"error\":\"Failed to generate response\"}";
constexpr std::string_view kBadSession =
    "{\"status\":\"error\",\"error\":\"Invalid Tarnwick-Session header: 1 to 64 characters from A-Z a-z 0-9 . _ -\"}";

constexpr std::string_view kForeignOrigin =
    "{\"status\":\"error\",\"error\":\"Forbidden: requests from web pages are served only from this server's "
    "workbench (Origin)\"}";
constexpr std::string_view kForeignHost =
    "{\"status\":\"error\",\"error\":\"Forbidden: the Host header names neither a loopback address nor an "
    "--allow-host name\"}";

// Folds A to Z alone and does not depend on the locale; other bytes come back as they are.
char Folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Folded(a[i]) != Folded(b[i])) return false;
    return true;
}

// "HOST:PORT", "[V6]:PORT", "HOST" or "[V6]" split into the host (without
// brackets) and the port text (empty when none).
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // Without a closing bracket the text comes back whole, bracket included, so it matches no
        // loopback form.
        if (close == std::string_view::npos) return {text, {}};
        const std::string_view rest = text.substr(close + 1);
        // For "[::1]:8000" close is 4, so the host is substr(1, 3), which is "::1", and the port
        // is "8000".
        return {text.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view()};
    }
    const size_t colon = text.rfind(':');
    // Several colons without brackets mean a bare IPv6 address, whose last group must not be read
    // as a port: "::1" stays whole.
    if (colon == std::string_view::npos || text.find(':') != colon) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// 127.0.0.0/8 written as four decimal numbers.
bool IsLoopbackV4(std::string_view host) {
    unsigned parts = 0;
    size_t at = 0;
    // The test is <= so that a trailing dot leads to one more round with an empty part:
    // "127.0.0.1." fails there, as does an empty host.
    while (at <= host.size()) {
        // For the last part find gives npos, which min turns into the end of the text.
        const size_t dot = std::min(host.find('.', at), host.size());
        const std::string_view part = host.substr(at, dot - at);
        // At most three digits keep value below 1000, so it cannot overflow.
        if (part.empty() || part.size() > 3) return false;
        unsigned value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        at = dot + 1;
    }
    // Short forms such as "127.1" end with fewer parts and are not accepted.
    return parts == 4;
}

std::string Description() {
    std::string text = "{\"status\":\"success\",\"plugin_info\":{\"version\":\"1.0.0\",\"author\":\"Brannoc\","
                       "\"description\":\"Windows HTTP Debugging Interface\",\"compile_date\":\"";
    text += BuildDate();
    text += "\",\"compile_time\":\"";
    text += BuildTime();
    text += "\"}}";
    return text;
}

// The replies to an Open that a session's bounds refuse.
http::Response TooManySessions(size_t limit) {
    return {503, kJsonHeaders,
            "{\"status\":\"error\",\"error\":\"Too many sessions: " + std::to_string(limit) +
                " sessions hold an open file (--max-sessions); close one or retry later\"}"};
}

http::Response SessionOverBudget(uint64_t megabytes) {
    return {503, kJsonHeaders,
            "{\"status\":\"error\",\"error\":\"Server busy: the files open in sessions would exceed the memory "
            "budget of " +
                std::to_string(megabytes) + " MB (--max-reply-memory); close a session or retry later\"}"};
}

Routed Decided(http::Response response) { return {std::move(response), std::nullopt}; }

Routed PreparePost(std::string_view body) {
    // The length is passed, so the body need not end in a NUL, and the final 0 lets text after the
    // JSON value go without an error. The tree is freed on return; ParseRequest has copied the
    // strings by then.
    JsonPtr parsed(cJSON_ParseWithLengthOpts(body.data(), body.size(), nullptr, 0));
    if (!parsed) return Decided({400, kJsonHeaders, http::Body::Static(kInvalidJson)});
    PendingCall call;
    call.request = ParseRequest(parsed.get());
    // The message of a failed parameter check, held in params, is not sent: rejected requests
    // share this one body.
    if (call.request.type == kRejected) return Decided({400, kJsonHeaders, http::Body::Static(kInvalidParameters)});
    call.file_use = FileUseOf(call.request);
    call.changes_file = ChangesFile(call.request);
    return {{}, std::move(call)};
}

http::Response Envelope(HandlerResult outcome) {
    try {
        // The envelope goes around the result's text in place: the written
        // result is neither parsed nor copied.
        JsonText text = std::move(outcome.text);
        char stamp[kJsonNumberChars];
        // The comma is needed only after a result. With one the reply is
        // {"status":"success","result":R,"timestamp":T}, without one
        // {"status":"success","timestamp":T}.
        std::string tail = text ? ",\"timestamp\":" : "\"timestamp\":";
        tail.append(stamp, FormatJsonNumber(static_cast<double>(platform::GetTickCount()), stamp));
        tail += '}';
        const char* head = outcome.ok ? "{\"status\":\"success\"," : "{\"status\":\"error\",";
        if (!text) return {outcome.ok ? 200 : 400, kJsonHeaders, http::Body::FromString(head + tail)};
        text.Wrap(std::string(head) + "\"result\":", tail);
        // Both are read before Share, which stands first in the braces below and therefore runs
        // before its neighbours, so neither depends on what Share leaves in text.
        const size_t length = text.view().size();
        const bool counted = text.charged() != 0;
        return {outcome.ok ? 200 : 400, kJsonHeaders, http::Body{text.Share(), length, counted}};
    } catch (const std::bad_alloc&) {
        // A failed allocation while wrapping becomes a reply here, so callers of Route, which has
        // no catch of its own, get one too.
        return {500, kJsonHeaders, http::Body::Static(kFailedToGenerate)};
    }
}

http::Response Call(const PendingCall& call, const RoutePolicy& policy, const std::atomic<bool>* cancelled) {
    HandlerResult outcome;
    // Declared outside the branches since both lend its address to the context and refused is read
    // after them.
    ReplyCharge charge{policy.reply_budget.get()};
    if (call.file_use != FileUse::kNone) {
        const auto run = [&](RequestContext& context) {
            context.yara = &policy.yara;
            context.reply = &charge;
            outcome = Dispatch(context, call.request);
        };
        switch (policy.sessions->Run(call.session, call.file_use == FileUse::kOpens, policy.open_settings, cancelled,
                                     run)) {
            case SessionTable::Outcome::kDone: break;
            case SessionTable::Outcome::kTooManySessions:
                return TooManySessions(policy.sessions->limits().max_sessions);
            case SessionTable::Outcome::kOverBudget:
                // The shift turns bytes into the megabytes of the message: 1073741824 becomes
                // 1024.
                return SessionOverBudget(policy.sessions->limits().budget_bytes >> 20);
        }
    } else {
        PeFileState none;  // an interface that uses no file gets an empty state
        RequestContext context{none, policy.open_settings, cancelled};
        context.yara = &policy.yara;
        context.reply = &charge;
        outcome = Dispatch(context, call.request);
    }
    // Tested before the envelope is built, so a refused charge replaces whatever the handler
    // returned with a 503.
    if (charge.refused) return OverBudgetResponse(policy.sessions->limits().budget_bytes >> 20);
    return Envelope(std::move(outcome));
}

// The token of an "Authorization: Bearer <token>" header (the scheme in any
// case, blanks around the token dropped), or an empty view.
std::string_view BearerToken(std::string_view header) {
    constexpr std::string_view kScheme = "bearer";
    // Guarantees at least one character after the scheme, so front() below has something to read.
    if (header.size() <= kScheme.size()) return {};
    for (size_t i = 0; i < kScheme.size(); ++i) {
        const char c = header[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return {};
    }
    std::string_view token = header.substr(kScheme.size());
    // A blank has to follow the scheme: "Bearerabc" gives no token, while "Bearer  abc " gives
    // "abc".
    if (token.front() != ' ' && token.front() != '\t') return {};
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    return token;
}

Routed RouteInSession(const http::Request& request) {
    const std::string_view method = request.method;
    // The method is judged before the path, so a PUT to an unknown path gets 405 and not 404.
    if (method != "GET" && method != "POST") return Decided(MethodNotAllowed());
    if (request.path == "/") {
        if (method == "GET") return Decided({200, kJsonHeaders, Description()});
        return PreparePost(request.body);
    }
    return Decided(NotFound());
}

void EchoSession(http::Response& response, std::string_view session) {
    // The text enters the header block as it is, so session must have passed ValidSessionToken or
    // come from MintSessionToken, as with both callers here. The headers have to end in a line
    // break already for this to be a line of its own.
    response.headers += std::string(kSessionHeader) + ": " + std::string(session) + "\r\n";
}

}  // namespace

// This is the day this source file was compiled, so a build that reuses its object file keeps the
// old one.
const char* BuildDate() { return __DATE__; }
const char* BuildTime() { return __TIME__; }

http::Response MethodNotAllowed() { return {405, kMethodNotAllowedHeaders, http::Body::Static(kMethodNotAllowed)}; }

http::Response NotFound() { return {404, kJsonHeaders, http::Body::Static(kNotFound)}; }

http::Response OverBudgetResponse(uint64_t megabytes) {
    return {503, "Content-Type: application/json\r\nRetry-After: 1\r\n",
            "{\"status\":\"error\",\"error\":\"Server busy: replies in progress hold the reply memory budget of " +
                std::to_string(megabytes) + " MB (--max-reply-memory); retry later\"}"};
}

http::Response Route(const http::Request& request) {
    // Default settings, created on the first call and shared by later ones.
    static const RoutePolicy policy;
    return Route(request, policy);
}

// The port of host is ignored. Entries of allowed are compared whole, case aside, so they have to
// be plain names without a port.
bool AllowedHost(std::string_view host, const std::vector<std::string>& allowed) {
    const std::string_view name = SplitHostPort(host).first;
    if (SameName(name, "localhost") || name == "::1" || IsLoopbackV4(name)) return true;
    for (const std::string& other : allowed)
        if (SameName(name, other)) return true;
    return false;
}

std::optional<http::Response> RefuseForeign(const http::Request& request, const RoutePolicy& policy) {
    if (policy.loopback_hosts_only) {
        // A request without Host passes. A browser puts the name from the page's address here, so
        // a foreign name is refused even if it resolves to a loopback address.
        const std::optional<std::string_view> host = request.FindHeader("Host");
        if (host && !AllowedHost(*host, policy.allowed_hosts))
            return http::Response{403, kJsonHeaders, http::Body::Static(kForeignHost)};
    }
    // Clients other than browsers usually send no Origin, so its absence is accepted. With
    // workbench_port 0 any Origin is refused; "null" and https origins are refused in either case.
    if (const std::optional<std::string_view> origin = request.FindHeader("Origin")) {
        constexpr std::string_view kScheme = "http://";
        bool own = false;
        if (policy.workbench_port != 0 && origin->starts_with(kScheme)) {
            const auto [host, port] = SplitHostPort(origin->substr(kScheme.size()));
            // The port is compared as text. AllowedHost splits the host once more, which leaves
            // "::1" whole because it has several colons.
            own = port == std::to_string(policy.workbench_port) && AllowedHost(host, policy.allowed_hosts);
        }
        if (!own) return http::Response{403, kJsonHeaders, http::Body::Static(kForeignOrigin)};
    }
    return std::nullopt;
}

Routed Prepare(const http::Request& request, const RoutePolicy& policy) {
    if (std::optional<http::Response> refused = RefuseForeign(request, policy)) return Decided(std::move(*refused));
    const std::string_view method = request.method;
    // GET / is answered without a token; other requests need it once one is set.
    if (!policy.token.empty() && !(method == "GET" && request.path == "/") &&
        !SameSecret(BearerToken(request.Header("Authorization")), policy.token))
        return Decided({401, kUnauthorizedHeaders, http::Body::Static(kUnauthorized)});
    std::optional<std::string_view> session = request.FindHeader(kSessionHeader);
    if (session && !ValidSessionToken(*session)) return Decided({400, kJsonHeaders, http::Body::Static(kBadSession)});
    // session may come to view this string, so it has to live until the copy or the echo at the
    // end; inside the if it would be gone by then.
    std::string minted;
    // An absent header compares unequal. A present one has gone through ValidSessionToken above,
    // so kMintSession must itself pass as a valid token.
    if (session == kMintSession) {
        minted = MintSessionToken();
        if (minted.empty()) return Decided({503, kJsonHeaders, http::Body::Static(kCannotMint)});
        session = minted;
    }
    Routed routed = RouteInSession(request);
    if (routed.call) {
        // Copied because the view points into the request or into minted, and the call may run
        // after both are gone. Without the header the name is empty and nothing is echoed.
        routed.call->session = std::string(session.value_or(std::string_view()));
        routed.call->echo_session = session.has_value();
    } else if (session) {
        EchoSession(routed.response, *session);
    }
    return routed;
}

http::Response Perform(const PendingCall& call, const RoutePolicy& policy, const std::atomic<bool>* cancelled) {
    http::Response response = Call(call, policy, cancelled);
    if (call.echo_session) EchoSession(response, call.session);
    return response;
}

http::Response Route(const http::Request& request, const RoutePolicy& policy) {
    Routed routed = Prepare(request, policy);
    if (!routed.call) return std::move(routed.response);
    return Perform(*routed.call, policy, nullptr);
}

void Serve(Routed routed, const std::shared_ptr<const RoutePolicy>& policy, WorkPool& pool, http::Reply reply) {
    if (!routed.call) return reply.Send(std::move(routed.response));
    struct Task {
        PendingCall call;
        http::Reply reply;
    };
    auto task = std::make_shared<Task>(Task{std::move(*routed.call), std::move(reply)});
    std::optional<std::string> lane;
    // Read from task, as routed.call has been moved from. Calls that use a file go under their
    // session's name, those without the header sharing the empty one; the others get no lane.
    if (task->call.file_use != FileUse::kNone) lane = task->call.session;
    // The captured pointers keep the call, the reply and the policy alive until the work is done,
    // which may be after Serve has returned.
    pool.Submit(std::move(lane), [task, policy] {
        // Dropped: the connection is closed without a reply.
        if (task->reply.ClientGone() && !task->call.changes_file) return;
        try {
            // The client's departure flag is passed on as cancelled; task holds the reply it is
            // taken from for the whole call.
            task->reply.Send(Perform(task->call, *policy, &task->reply.Gone()));
        } catch (const std::exception&) {
            task->reply.Send({500, kJsonHeaders, http::Body::Static(kFailedToGenerate)});
        }
    });
}

}  // namespace tarnwick

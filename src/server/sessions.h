// Sessions: each token ("Tarnwick-Session" header, chosen by the client or
// minted by the server) has its own opened file; requests without one share
// the default session. Tokens are looked up in time that does not depend on
// where a guess differs from a real token.
//
// A named session exists while its file is open: an Open in a new token
// creates it, and it ends with Close, with an Open that fails, and after
// `idle_timeout_ms` without a request (its file is then released). When
// every slot is taken, an Open in a new token first ends the session idle
// longest if it has been idle for `reclaim_grace_ms` (its client most likely
// went away without a Close); a session used more recently is never ended
// for another. The default session never ends and never times out. The table is read and
// changed only under its own mutex, which a request holds only to find,
// make or end its session, not while its handler runs: the caller runs the
// requests of one session one at a time (server/work_pool.h), requests in
// different sessions may run at the same time, and a session whose request
// is running is never ended for its idleness or for another's slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "frame/request_context.h"
#include "pe/pe_file_state.h"
#include "platform/kernel.h"

namespace tarnwick {

// A token is 1 to 64 characters from A-Z, a-z, 0-9, '.', '_' and '-'.
bool ValidSessionToken(std::string_view token);

// The header value that asks the server for a fresh token (MintSessionToken)
// instead of naming one.
inline constexpr std::string_view kMintSession = "new";

// A fresh token: 128 bits from the system's secure random generator as 32
// lower-case hexadecimal digits; empty when the generator fails.
std::string MintSessionToken();

// True when `given` equals `expected`; the time taken depends only on the
// length of `expected`, not on where the two differ. Tokens (bearer and
// session) are compared with it.
bool SameSecret(std::string_view given, std::string_view expected);

class SessionTable {
public:
    struct Limits {
        size_t max_sessions = 16;               // named sessions open at once
        uint32_t idle_timeout_ms = 900u * 1000u;  // a named session's file is released after this long unused
        uint32_t reclaim_grace_ms = 60u * 1000u;  // idle this long, a session may give its slot to a new one
        uint64_t budget_bytes = 0;              // bytes the sessions' files may hold (the default's too); 0: no limit
    };
    enum class Outcome { kDone, kTooManySessions, kOverBudget };

    SessionTable() = default;
    explicit SessionTable(const Limits& limits) : limits_(limits) {}
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // Releases idle sessions and runs `call` on the context of session
    // `token` ("" for the default): its file state, `settings` and
    // `cancelled`. Never called twice at once for one token. A request in
    // a token with no session works on an empty state (its reports answer
    // that no file is open) and creates nothing, unless `opens`: then a new
    // session is made, or kTooManySessions is answered (without calling)
    // when max_sessions are open and none can be reclaimed. An Open in any
    // session may load a file only as large as the budget the other
    // sessions' files leave (the default session's counts too); over it, in
    // a named session kOverBudget (the call has run and found the file too
    // large, or has not run when no room is left), in the default session
    // the call's own answer for a file over --max-file-size ("Failed to
    // open the file"); such Opens run one at a time, so that two never
    // count on the same room.
    Outcome Run(std::string_view token, bool opens, const OpenSettings& settings,
                const std::atomic<bool>* cancelled, const std::function<void(RequestContext&)>& call);

    // Releases the files of named sessions idle for idle_timeout_ms or longer.
    void ReleaseIdle();
    // Releases every file, the default session's too (shutdown).
    void ReleaseAll();

    const Limits& limits() const { return limits_; }
    // Bytes held by the sessions' files, the default session's included;
    // readable without the mutex.
    const std::atomic<uint64_t>& HeldBytes() const { return held_bytes_; }

private:
    struct Session {
        PeFileState state;
        uint32_t last_used = 0;  // tick of the last request
        uint64_t held = 0;       // bytes of its file when its last request ended
        bool running = false;    // a request works on `state` (outside the mutex)
    };
    using Named = std::map<std::string, Session, std::less<>>;
    // The session of `token`, or the end; every token is compared in full.
    Named::iterator FindLocked(std::string_view token);
    void ReleaseIdleLocked(uint32_t now);
    // Ends the session idle longest if it has been idle for reclaim_grace_ms.
    bool ReclaimSlotLocked(uint32_t now);
    void Recount();
    // Runs `call` on a session's file, bounding an Open by the budget the
    // other sessions leave.
    Outcome RunIn(Session& session, bool opens, RequestContext& context,
                  const std::function<void(RequestContext&)>& call);

    platform::Mutex mutex_;
    platform::Mutex open_gate_;  // held by an Open bounded by the budget
    Limits limits_;
    Session default_;  // never in named_; its last_used and running are unused
    Named named_;
    std::atomic<uint64_t> held_bytes_{0};
};

}  // namespace tarnwick

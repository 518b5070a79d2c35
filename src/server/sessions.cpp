#include "server/sessions.h"

#include "platform/digest.h"
#include "platform/kernel.h"

namespace tarnwick {

bool ValidSessionToken(std::string_view token) {
    constexpr size_t kMaxTokenLength = 64;
    if (token.empty() || token.size() > kMaxTokenLength) return false;
    for (const char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string MintSessionToken() {
    constexpr size_t kTokenBytes = 16;  // 128 bits
    unsigned char bytes[kTokenBytes];
    if (!platform::RandomBytes(bytes, sizeof bytes)) return {};
    return platform::ToLowerHex(bytes, sizeof bytes);
}

bool SameSecret(std::string_view given, std::string_view expected) {
    // Every byte of `expected` is looked at, whatever `given` holds.
    unsigned difference = given.size() != expected.size() ? 1u : 0u;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned>(a ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

SessionTable::Named::iterator SessionTable::FindLocked(std::string_view token) {
    // No early exit: the time depends on the number of sessions, not on the tokens.
    auto found = named_.end();
    for (auto session = named_.begin(); session != named_.end(); ++session)
        if (SameSecret(token, session->first)) found = session;
    return found;
}

SessionTable::Outcome SessionTable::Run(std::string_view token, bool opens, const OpenSettings& settings,
                                        const std::atomic<bool>* cancelled,
                                        const std::function<void(RequestContext&)>& call) {
    if (token.empty()) {
        // The caller runs the default session's requests one at a time.
        RequestContext context{default_.state, settings, cancelled};
        const Outcome outcome = RunIn(default_, opens, context, call);
        const std::lock_guard lock(mutex_);
        default_.held = default_.state.image.size();
        Recount();
        // Its Open answers a file over the budget as one over --max-file-size.
        return outcome == Outcome::kOverBudget ? Outcome::kDone : outcome;
    }
    Named::iterator session;
    {
        const std::lock_guard lock(mutex_);
        const uint32_t now = platform::GetTickCount();
        ReleaseIdleLocked(now);
        session = FindLocked(token);
        if (session == named_.end() && opens) {
            if (named_.size() >= limits_.max_sessions && !ReclaimSlotLocked(now)) return Outcome::kTooManySessions;
            session = named_.emplace(std::string(token), Session{}).first;
        }
        if (session != named_.end()) {
            session->second.last_used = now;
            session->second.running = true;
        }
    }
    if (session == named_.end()) {
        PeFileState none;
        RequestContext context{none, settings, cancelled};
        call(context);
        return Outcome::kDone;
    }
    // The session stays in the table while it runs: nothing else ends it.
    RequestContext context{session->second.state, settings, cancelled};
    const Outcome outcome = RunIn(session->second, opens, context, call);
    const std::lock_guard lock(mutex_);
    session->second.running = false;
    session->second.last_used = platform::GetTickCount();
    session->second.held = session->second.state.image.size();
    if (!session->second.state.isOpened) named_.erase(session);
    Recount();
    return outcome;
}

SessionTable::Outcome SessionTable::RunIn(Session& session, bool opens, RequestContext& context,
                                          const std::function<void(RequestContext&)>& call) {
    if (!opens || !limits_.budget_bytes) {
        call(context);
        return Outcome::kDone;
    }
    const std::lock_guard gate(open_gate_);
    // Open first releases the session's own file: only the others count.
    const uint64_t others = held_bytes_.load() - session.held;
    context.open_limit = limits_.budget_bytes > others ? limits_.budget_bytes - others : 0;
    if (context.open_limit == 0) {
        if (&session != &default_) {
            ReleaseFile(session.state);
            return Outcome::kOverBudget;
        }
        // The default session's Open runs and refuses the file as too
        // large (no PE file fits in one byte).
        context.open_limit = 1;
    }
    call(context);
    if (context.open_over_limit) return Outcome::kOverBudget;
    // Counted before the gate opens for the next Open.
    const std::lock_guard lock(mutex_);
    session.held = session.state.image.size();
    Recount();
    return Outcome::kDone;
}

void SessionTable::ReleaseIdle() {
    const std::lock_guard lock(mutex_);
    ReleaseIdleLocked(platform::GetTickCount());
}

void SessionTable::ReleaseAll() {
    const std::lock_guard lock(mutex_);
    ReleaseFile(default_.state);
    default_.held = 0;
    named_.clear();
    Recount();
}

void SessionTable::ReleaseIdleLocked(uint32_t now) {
    bool released = false;
    for (auto session = named_.begin(); session != named_.end();) {
        // Tick differences are taken modulo 2^32, right for spans under 49 days.
        if (!session->second.running &&
            static_cast<uint32_t>(now - session->second.last_used) >= limits_.idle_timeout_ms) {
            session = named_.erase(session);
            released = true;
        } else {
            ++session;
        }
    }
    if (released) Recount();
}

bool SessionTable::ReclaimSlotLocked(uint32_t now) {
    auto oldest = named_.end();
    uint32_t oldest_idle = 0;
    for (auto session = named_.begin(); session != named_.end(); ++session) {
        const uint32_t idle = now - session->second.last_used;
        if (!session->second.running && idle >= limits_.reclaim_grace_ms && (oldest == named_.end() || idle > oldest_idle)) {
            oldest = session;
            oldest_idle = idle;
        }
    }
    if (oldest == named_.end()) return false;
    named_.erase(oldest);
    Recount();
    return true;
}

void SessionTable::Recount() {
    uint64_t total = default_.held;
    for (const auto& [token, session] : named_) total += session.held;
    held_bytes_.store(total);
}

}  // namespace tarnwick

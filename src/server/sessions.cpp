#include "server/sessions.h"

#include "frame/request_lock.h"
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

SessionTable::Outcome SessionTable::Run(std::string_view token, bool opens, const std::function<void()>& call) {
    RequestLock lock;
    const uint32_t now = platform::GetTickCount();
    ReleaseIdleLocked(now);
    if (token.empty()) {
        RequestFile file{default_};
        FileBinding binding(lock, file);
        call();
        return Outcome::kDone;
    }
    auto session = named_.find(token);
    if (session == named_.end()) {
        if (!opens) {
            PeFileState none;
            RequestFile file{none};
            FileBinding binding(lock, file);
            call();
            return Outcome::kDone;
        }
        if (named_.size() >= limits_.max_sessions) return Outcome::kTooManySessions;
        session = named_.emplace(std::string(token), Session{}).first;
    }
    session->second.last_used = now;
    RequestFile file{session->second.state};
    if (opens && limits_.budget_bytes) {
        // Open first releases the session's own file: only the others count.
        const uint64_t others = held_bytes_.load() - session->second.state.image.size();
        file.open_limit = limits_.budget_bytes > others ? limits_.budget_bytes - others : 0;
    }
    Outcome outcome = Outcome::kDone;
    if (opens && limits_.budget_bytes && file.open_limit == 0) {
        ReleaseFile(session->second.state);
        outcome = Outcome::kOverBudget;
    } else {
        FileBinding binding(lock, file);
        call();
        if (file.open_over_limit) outcome = Outcome::kOverBudget;
    }
    if (!session->second.state.isOpened) named_.erase(session);
    Recount();
    return outcome;
}

void SessionTable::ReleaseIdle() {
    RequestLock lock;
    ReleaseIdleLocked(platform::GetTickCount());
}

void SessionTable::ReleaseAll() {
    RequestLock lock;
    ReleaseFile(default_);
    named_.clear();
    Recount();
}

void SessionTable::ReleaseIdleLocked(uint32_t now) {
    bool released = false;
    for (auto session = named_.begin(); session != named_.end();) {
        // Tick differences are taken modulo 2^32, right for spans under 49 days.
        if (static_cast<uint32_t>(now - session->second.last_used) >= limits_.idle_timeout_ms) {
            session = named_.erase(session);
            released = true;
        } else {
            ++session;
        }
    }
    if (released) Recount();
}

void SessionTable::Recount() {
    uint64_t total = 0;
    for (const auto& [token, session] : named_) total += session.state.image.size();
    held_bytes_.store(total);
}

}  // namespace tarnwick

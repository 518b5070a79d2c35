// What one request works on, handed to its handler explicitly.
//
// The dispatcher makes one RequestContext per request: the opened-file state
// of the request's session (an empty state for a session without a file,
// and for the interfaces that use no file), the settings Open reads files
// with and those YaraScan runs with. A handler reads and changes nothing else of the server's, so
// requests in different sessions share no state through their handlers.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/reply_budget.h"
#include "frame/yara_settings.h"
#include "pe/errors.h"
#include "pe/pe_file_state.h"

namespace tarnwick {

// What a report that ends because its client has gone says (never sent).
inline constexpr const char* kClientGoneText = "Request abandoned: the client has gone";

// Throws LimitExceeded once `cancelled` (may be null) is set: the long walks
// call it at their loop bounds.
inline void StopIfCancelled(const std::atomic<bool>* cancelled) {
    if (cancelled && cancelled->load(std::memory_order_relaxed)) throw LimitExceeded(kClientGoneText);
}

struct RequestContext {
    PeFileState& file;            // its session's opened file (empty when none is open)
    const OpenSettings& open;     // how Open reads a file (and FileCheck looks at one)
    // Set when the client has gone: long walks may end early (their reply
    // is not written). Null: never.
    const std::atomic<bool>* cancelled = nullptr;
    uint64_t open_limit = 0;      // Open refuses a larger file (0: no limit besides open.maxFileBytes)
    bool open_over_limit = false;  // set by Open when it refused a file for open_limit
    const YaraScanSettings* yara = nullptr;  // how YaraScan runs (null: no rules, no rule text)
    // The request's hold on the reply memory budget: the written replies
    // take their bytes from it as they grow (null: not charged).
    ReplyCharge* reply = nullptr;

    void StopIfCancelled() const { tarnwick::StopIfCancelled(cancelled); }
};

}  // namespace tarnwick

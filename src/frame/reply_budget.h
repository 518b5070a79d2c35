// The memory budget that replies share (--max-reply-memory), as the reply
// writer sees it.
//
// A writer with a charge takes bytes from the budget before its buffer
// grows and gives them back when the buffer is freed (the finished text
// keeps them until its last owner lets go, in the HTTP layer once the reply
// has been written or dropped). When the budget refuses a growth, the
// writer marks its request's charge as refused and throws ReplyOverBudget:
// the request then answers the server's over-budget reply, whatever the
// handler made of the exception, having held no more than the budget let it.
#pragma once

#include <cstdint>

#include "pe/errors.h"

namespace tarnwick {

// One budget for the whole process, shared by every request of every
// listener; may be called from any thread.
class ReplyBudget {
public:
    virtual ~ReplyBudget() = default;
    // Takes `bytes` when they fit; false, with nothing taken, when not.
    virtual bool Take(uint64_t bytes) = 0;
    // Gives back bytes taken before.
    virtual void Give(uint64_t bytes) = 0;
};

// A request's hold on the budget: what its writers charge, and whether one
// of them was refused.
struct ReplyCharge {
    ReplyBudget* budget = nullptr;  // null: nothing is charged
    bool refused = false;
};

// A reply's growth that the budget refused.
class ReplyOverBudget : public LimitExceeded {
public:
    ReplyOverBudget() : LimitExceeded("Reply over the reply memory budget (--max-reply-memory)") {}
};

}  // namespace tarnwick

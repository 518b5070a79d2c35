// The request mutex: every handler that reads or changes the opened file
// holds it for the whole request, so requests over the file run one at a
// time whichever connection they come from.
#pragma once

#include "platform/kernel.h"

namespace tarnwick {

// Takes the request mutex for the lifetime of the object.
class RequestLock {
public:
    RequestLock();
    ~RequestLock();
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

private:
    platform::Mutex& mutex_;
};

}  // namespace tarnwick

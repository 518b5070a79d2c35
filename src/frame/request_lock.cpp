#include "frame/request_lock.h"

namespace tarnwick {
namespace {

platform::Mutex& RequestMutex() {
    static platform::Mutex mutex;
    return mutex;
}

}  // namespace

RequestLock::RequestLock() : mutex_(RequestMutex()) { mutex_.lock(); }

RequestLock::~RequestLock() { mutex_.unlock(); }

}  // namespace tarnwick

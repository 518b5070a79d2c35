/*
 * One process-wide mutex serialises requests, while a per-thread pointer, set by FileBinding and
 * read by BoundFile, says which file the thread works on.
 */
#include "frame/request_lock.h"

#include <stdexcept>

namespace tarnwick {
namespace {

platform::Mutex& RequestMutex() {
    static platform::Mutex mutex;
    return mutex;
}

thread_local RequestFile* t_bound = nullptr;

}  // namespace

RequestLock::RequestLock() : mutex_(RequestMutex()) { mutex_.lock(); }

RequestLock::~RequestLock() { mutex_.unlock(); }

// The lock is not kept, so the caller must hold it until this binding ends.
FileBinding::FileBinding(const RequestLock&, RequestFile& file) : previous_(t_bound) { t_bound = &file; }

FileBinding::FileBinding(RequestFile& own_file) : previous_(t_bound) { t_bound = &own_file; }

// Bindings must end on their own thread, newest first, or a stale pointer returns.
FileBinding::~FileBinding() { t_bound = previous_; }

RequestFile& BoundFile() {
    if (!t_bound) throw std::logic_error("no opened-file state bound to this request");
    return *t_bound;
}

}  // namespace tarnwick

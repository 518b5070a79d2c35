// The request mutex, and the opened-file state of the request in hand.
//
// The dispatcher holds the request mutex for the whole call of every handler
// that reads or changes an opened file, so such requests run one at a time
// whichever connection or session they come from, and no request sees
// another's half-built state. While it holds the mutex it binds the state of
// the request's session (FileBinding); the handler frame reads it through
// BoundFile().
#pragma once

#include <cstdint>

#include "pe/pe_file_state.h"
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

// What one request over the opened file works on.
struct RequestFile {
    PeFileState& state;          // its session's opened file (empty when none is open)
    uint64_t open_limit = 0;     // Open refuses a larger file (0: no limit besides --max-file-size)
    bool open_over_limit = false;  // set by Open when it refused a file for open_limit
};

// Binds `file` to the calling thread for the lifetime of the object; the
// lock it is given shows that the caller holds the request mutex. Bindings
// nest (the previous one comes back at the end).
class FileBinding {
public:
    FileBinding(const RequestLock& held, RequestFile& file);
    // Binds a state that only the calling thread reaches (a batch worker's
    // own file): no other request can see it, so no mutex is needed.
    explicit FileBinding(RequestFile& own_file);
    ~FileBinding();
    FileBinding(const FileBinding&) = delete;
    FileBinding& operator=(const FileBinding&) = delete;

private:
    RequestFile* previous_;
};

// The file bound on the calling thread. Throws std::logic_error when none is
// bound (a handler over the file called outside the dispatcher).
RequestFile& BoundFile();

}  // namespace tarnwick

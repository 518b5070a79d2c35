// The handlers' opened-file state for code that calls handlers in this
// process, without the server's dispatcher (unit tests, benchmarks).
#pragma once

#include "frame/request_lock.h"
#include "pe/pe_file_state.h"

namespace tarnwick::test {

// The handlers' opened file in this process, as the dispatcher provides it:
// a state of its own, bound under the request mutex while the object lives.
class InProcessFile {
public:
    InProcessFile() : binding_(lock_, file_) {}
    InProcessFile(const InProcessFile&) = delete;
    InProcessFile& operator=(const InProcessFile&) = delete;

private:
    PeFileState state_;
    RequestLock lock_;
    RequestFile file_{state_};
    FileBinding binding_;
};

}  // namespace tarnwick::test

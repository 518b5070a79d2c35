// The handlers' opened-file state for code that calls handlers in this
// process, without the server's dispatcher (unit tests, benchmarks).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/request_lock.h"
#include "pe/pe_file_state.h"
#include "server/interface_table.h"

namespace tarnwick::test {

// The handlers' opened file in this process, as the dispatcher provides it:
// a state of its own, bound under the request mutex while the object lives.
class InProcessFile {
public:
    InProcessFile() : binding_(lock_, file_) {}
    InProcessFile(const InProcessFile&) = delete;
    InProcessFile& operator=(const InProcessFile&) = delete;

    // Calls the handler of the interface named `interface` (from the
    // interface table, without its parameter check) on this file.
    HandlerResult Call(std::string_view interface, const Params& params = {}) {
        const InterfaceRow* row = FindInterface(interface);
        if (!row) {
            std::fprintf(stderr, "no interface %s\n", std::string(interface).c_str());
            std::abort();
        }
        return row->handler(params);
    }

private:
    PeFileState state_;
    RequestLock lock_;
    RequestFile file_{state_};
    FileBinding binding_;
};

}  // namespace tarnwick::test

// A request context of its own for code that calls handlers in this process,
// without the server's dispatcher (unit tests, benchmarks).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/request_context.h"
#include "pe/pe_file_state.h"
#include "server/interface_table.h"

namespace tarnwick::test {

// An opened-file state and default Open settings, handed to the handlers as
// the dispatcher hands a session's.
class InProcessFile {
public:
    InProcessFile() = default;
    InProcessFile(const InProcessFile&) = delete;
    InProcessFile& operator=(const InProcessFile&) = delete;

    RequestContext& context() { return context_; }
    // The settings Open (and FileCheck) read in this context.
    OpenSettings& settings() { return settings_; }

    // Calls the handler of the interface named `interface` (from the
    // interface table, without its parameter check) on this file.
    HandlerResult Call(std::string_view interface, const Params& params = {}) {
        const InterfaceRow* row = FindInterface(interface);
        if (!row) {
            std::fprintf(stderr, "no interface %s\n", std::string(interface).c_str());
            std::abort();
        }
        return row->handler(context_, params);
    }

private:
    PeFileState state_;
    OpenSettings settings_;
    RequestContext context_{state_, settings_};
};

}  // namespace tarnwick::test

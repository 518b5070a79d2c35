// What one request works on, handed to its handler explicitly.
//
// The dispatcher makes one RequestContext per request: the opened-file state
// of the request's session (an empty state for a session without a file,
// and for the interfaces that use no file), the settings Open reads files
// with and those YaraScan runs with. A handler reads and changes nothing else of the server's, so
// requests in different sessions share no state through their handlers.
#pragma once

#include <cstdint>

#include "frame/yara_settings.h"
#include "pe/pe_file_state.h"

namespace tarnwick {

struct RequestContext {
    PeFileState& file;            // its session's opened file (empty when none is open)
    const OpenSettings& open;     // how Open reads a file (and FileCheck looks at one)
    uint64_t open_limit = 0;      // Open refuses a larger file (0: no limit besides open.maxFileBytes)
    bool open_over_limit = false;  // set by Open when it refused a file for open_limit
    const YaraScanSettings* yara = nullptr;  // how YaraScan runs (null: no rules, no rule text)
};

}  // namespace tarnwick

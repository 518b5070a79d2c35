// The TLS directory: its fields and the callbacks the loader runs before the
// entry point.
#pragma once

#include <cstdint>
#include <vector>

#include "pe/pe_file_state.h"

namespace tarnwick {

// Where the callback list ends.
enum class TlsCallbacksEnd {
    kZeroEntry,      // at the array's zero entry
    kNoArray,        // AddressOfCallBacks is 0
    kOutsideRawData, // the array's VA is below the image base or in no section's raw data
    kNoZeroEntry,    // the array runs to the end of its section's raw data (cut at the end of the file)
};

struct TlsRecord {
    TlsDirectory64 directory{};       // a PE32 directory's fields widened
    std::vector<uint64_t> callbacks;  // VAs in array order, pointer-sized as the file's kind says
    TlsCallbacksEnd end = TlsCallbacksEnd::kZeroEntry;
};

// The directory at file offset `offset` and its callback array. Throws
// OutsideFile("TLS directory") when the directory runs past the end of the
// file; the array is read only inside the raw data of the section that holds
// it.
TlsRecord ReadTls(const PeFileState& file, uint64_t offset);

}  // namespace tarnwick

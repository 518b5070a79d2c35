// The x64 exception directory: one RUNTIME_FUNCTION record per function
// whose stack the unwinder can walk, shared by the ExceptionTable report and
// the disassembler's function starts.
#pragma once

#include <cstdint>

#include "pe/byte_reader.h"

namespace tarnwick {

struct RuntimeFunction {
    uint32_t BeginAddress;
    uint32_t EndAddress;
    uint32_t UnwindInfoAddress;
};
static_assert(sizeof(RuntimeFunction) == 12);

// The records of a table of `size` bytes at file offset `offset` (whole
// records only); OutsideFile("exception directory") when they run past the
// end of the file.
inline ByteReader::ArrayView<RuntimeFunction> RuntimeFunctions(const ByteReader& file, uint64_t offset,
                                                               uint32_t size) {
    return file.Array<RuntimeFunction>(offset, size / sizeof(RuntimeFunction), "exception directory");
}

}  // namespace tarnwick

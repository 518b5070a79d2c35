// The exception directory's records: one per function whose stack the
// unwinder can walk (x64 RUNTIME_FUNCTION records in AMD64 files, 8-byte
// .pdata records in ARM64 files), shared by the ExceptionTable report and the
// disassembler's function starts.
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

// An ARM64 .pdata record: the function's RVA and either packed unwind data
// (Flag, bits 0-1, is 1 or 2) or the RVA of its .xdata record (Flag 0).
struct Arm64RuntimeFunction {
    uint32_t BeginAddress;
    uint32_t UnwindData;
};
static_assert(sizeof(Arm64RuntimeFunction) == 8);

// The x64 records of a table of `size` bytes at file offset `offset` (whole
// records only); OutsideFile("exception directory") when they run past the
// end of the file.
inline ByteReader::ArrayView<RuntimeFunction> RuntimeFunctions(const ByteReader& file, uint64_t offset,
                                                               uint32_t size) {
    return file.Array<RuntimeFunction>(offset, size / sizeof(RuntimeFunction), "exception directory");
}

}  // namespace tarnwick

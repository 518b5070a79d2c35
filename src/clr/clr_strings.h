// The string heaps of .NET metadata: the user strings of "#US" (the
// literals IL loads with ldstr) and the identifiers of "#Strings", and the
// methods whose IL loads each user string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clr/clr_metadata.h"

namespace tarnwick::clr {

struct UserString {
    uint32_t offset;    // in the heap; the ldstr token is 0x70000000 | offset
    uint32_t size;      // the entry's bytes after its length: UTF-16LE units and the final flag byte
    std::vector<uint16_t> units;  // the UTF-16LE text
};

// Every non-empty entry of "#US" in heap order (an empty heap or none: no
// entries). Throws ReportError for an entry whose length is no valid
// compressed number or runs past the end of the heap.
std::vector<UserString> ReadUserStrings(const Metadata& metadata);

struct HeapString {
    uint32_t offset;
    std::string_view text;  // up to its zero byte (or the heap's end)
};

// The zero-terminated runs of "#Strings" in heap order, empty ones left out.
std::vector<HeapString> ReadHeapStrings(const Metadata& metadata);

// The MethodDef rows whose IL loads each user string (by heap offset), each
// method once, in row order: every method body inside the file is decoded
// instruction by instruction (its code only, as far as it lies inside the
// file; a body whose code holds an unknown opcode is read up to it).
std::unordered_map<uint32_t, std::vector<uint32_t>> UserStringLoads(const PeHeaders& headers,
                                                                    const Metadata& metadata);

}  // namespace tarnwick::clr

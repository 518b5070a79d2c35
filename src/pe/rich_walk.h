// The Rich header: the linker's record of the tools that built the file,
// XOR-masked with a key and stored between the DOS stub and the NT headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe/pe_file_state.h"

namespace tarnwick {

struct RichEntry {
    uint64_t offset = 0;     // file offset of the masked pair
    uint16_t product_id = 0;
    uint16_t build = 0;
    uint32_t count = 0;
};

struct RichHeader {
    uint64_t dans_offset = 0;  // the masked "DanS" marker
    uint64_t rich_offset = 0;  // the plain "Rich" marker; the key follows it
    uint32_t key = 0;
    std::vector<RichEntry> entries;  // in file order
    std::string clear_data;          // bytes from "DanS" up to "Rich", unmasked
};

// Finds the Rich header: the first "Rich" marker at a 4-aligned offset from
// 0x80 up to the NT headers (e_lfanew), the key after it, and walking back
// from it in steps of 4 the masked "DanS" followed by three masked zeros.
// Nothing when any part is missing or lies outside the file. Reads only
// the bytes below the NT headers (and the key).
std::optional<RichHeader> FindRichHeader(const PeFileState& file);

// The checksum as the linker computes it: the offset of "DanS", plus every
// byte before it rotated left by its offset (the e_lfanew field skipped),
// plus each entry's (product_id << 16 | build) rotated left by its count;
// all modulo 2^32.
uint32_t RichChecksum(const PeFileState& file, const RichHeader& header);

}  // namespace tarnwick

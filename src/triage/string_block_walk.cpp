/*
 * Splits one string block into its counted strings, dropping the empty ones but keeping each
 * string's index, from which its ID follows.
 */
#include "triage/string_block_walk.h"

#include <algorithm>

#include "triage/resource_leaves.h"

namespace tarnwick {

StringBlock WalkStringBlock(std::string_view bytes) {
    StringBlock block;
    uint64_t at = 0;
    for (uint32_t index = 0; index < kStringsPerBlock; ++index) {
        if (at + 2 > bytes.size()) {
            block.short_block = true;
            break;
        }
        BlockString string;
        string.index = index;
        string.offset = at;
        string.length = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
        at += 2;
        const uint64_t wanted = uint64_t{string.length} * 2;
        // The check above keeps at within the size, so the subtraction cannot wrap. Length 5 with
        // 7 bytes left wants 10, takes 7 and sets cut.
        const uint64_t available = std::min<uint64_t>(wanted, bytes.size() - at);
        string.cut = available < wanted;
        string.text = Utf16Text(bytes.substr(at, available));
        at += available;
        if (string.length != 0) block.strings.push_back(std::move(string));
    }
    return block;
}

}  // namespace tarnwick

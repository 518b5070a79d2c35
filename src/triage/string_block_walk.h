// The walk of one RT_STRING block: sixteen counted UTF-16 strings, the
// string IDs (block ID - 1) * 16 to (block ID - 1) * 16 + 15.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

constexpr uint32_t kStringsPerBlock = 16;

struct BlockString {
    uint32_t index = 0;    // 0 to 15 within the block
    uint64_t offset = 0;   // of its length word, from the start of the resource
    uint16_t length = 0;   // UTF-16 units as the length word gives them
    std::string text;      // code page 936; cut where the resource ends
    bool cut = false;      // the resource ends before the string does
};

struct StringBlock {
    std::vector<BlockString> strings;  // the non-empty ones, in order
    bool short_block = false;          // the resource ends before the sixteenth length word
};

// Reads nothing outside `bytes`.
StringBlock WalkStringBlock(std::string_view bytes);

}  // namespace tarnwick

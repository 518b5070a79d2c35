// Disassemble's bounds, shared with its parameter check.
#pragma once

#include <cstdint>

namespace tarnwick {

// Instructions per request, and bytes when the count is in bytes.
constexpr int64_t kMaxDisassembleInstructions = 100000;
constexpr int64_t kMaxDisassembleBytes = 1048576;

}  // namespace tarnwick

// ResourceData's selection, shared with its parameter check: type, name and
// language ("*" for any), then optionally a stretch of the selected
// resources' bytes (offset, length).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick {

constexpr size_t kResourceDataSelectParams = 3;
constexpr size_t kResourceDataStretchParams = 5;
constexpr const char* kAnyResourceKey = "*";
constexpr int64_t kMaxResourceStretch = 65536;

}  // namespace tarnwick

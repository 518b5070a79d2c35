// The parameters of the .NET reports shared with their parameter checks:
// DotNetStrings' heap names and DotNetResources' stretch.
#pragma once

#include <cstddef>

namespace tarnwick {

// DotNetStrings' first parameter: the heap to list.
constexpr const char* kDotNetStringsUserHeap = "#US";
constexpr const char* kDotNetStringsIdentifierHeap = "#Strings";
// DotNetResources' stretch: the resource's index, offset and length (at most kMaxResourceStretch).
constexpr size_t kDotNetResourcesStretchParams = 3;

}  // namespace tarnwick

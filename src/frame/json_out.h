// What the reports show where a lookup found nothing.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnwick {

// Where a reply shows an address that a lookup did not find: a file offset
// that no section holds is shown as all ones, the RVA of a file offset that
// no section holds as 0.
inline uint64_t ShownOffset(std::optional<uint64_t> offset) { return offset.value_or(UINT64_MAX); }
inline uint64_t ShownRva(std::optional<uint64_t> rva) { return rva.value_or(0); }

}  // namespace tarnwick

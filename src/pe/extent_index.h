// The first of a list of half-open extents that holds a value, found by a
// binary search instead of a walk over the list: the section lookups that
// reports make once per entry stay O(log n) on a file with 65,535 sections,
// overlapping ones included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick {

// [start, end); an extent with end <= start holds nothing.
struct Extent {
    uint64_t start = 0;
    uint64_t end = 0;
};

class ExtentIndex {
public:
    ExtentIndex() = default;
    // O(n log n) in the number of extents.
    explicit ExtentIndex(std::span<const Extent> extents);

    // The position in the list of the first extent with start <= value <
    // end, or nothing.
    std::optional<size_t> First(uint64_t value) const;

private:
    // From `start` up to the next piece's start, the first extent holding
    // every value is `first` (kNone when no extent holds them).
    struct Piece {
        uint64_t start;
        size_t first;
    };
    static constexpr size_t kNone = SIZE_MAX;
    std::vector<Piece> pieces_;
};

}  // namespace tarnwick

#include "pe/extent_index.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace tarnwick {

ExtentIndex::ExtentIndex(std::span<const Extent> extents) {
    // A sweep over the extents' ends in ascending order: at each boundary
    // the extents starting there join, those ending there leave, and the
    // lowest position still in holds the values up to the next boundary.
    struct Boundary {
        uint64_t at;
        size_t position;
        bool starts;
    };
    std::vector<Boundary> boundaries;
    for (size_t i = 0; i < extents.size(); ++i) {
        if (extents[i].end <= extents[i].start) continue;
        boundaries.push_back({extents[i].start, i, true});
        boundaries.push_back({extents[i].end, i, false});
    }
    std::sort(boundaries.begin(), boundaries.end(),
              [](const Boundary& a, const Boundary& b) { return a.at < b.at; });

    std::vector<bool> in(extents.size(), false);
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> lowest;  // may hold positions that left
    for (size_t b = 0; b < boundaries.size();) {
        const uint64_t at = boundaries[b].at;
        for (; b < boundaries.size() && boundaries[b].at == at; ++b) {
            in[boundaries[b].position] = boundaries[b].starts;
            if (boundaries[b].starts) lowest.push(boundaries[b].position);
        }
        while (!lowest.empty() && !in[lowest.top()]) lowest.pop();
        const size_t first = lowest.empty() ? kNone : lowest.top();
        if (pieces_.empty() || pieces_.back().first != first) pieces_.push_back({at, first});
    }
}

std::optional<size_t> ExtentIndex::First(uint64_t value) const {
    // The last piece starting at or before `value`.
    const auto after = std::upper_bound(pieces_.begin(), pieces_.end(), value,
                                        [](uint64_t v, const Piece& piece) { return v < piece.start; });
    if (after == pieces_.begin() || std::prev(after)->first == kNone) return std::nullopt;
    return std::prev(after)->first;
}

}  // namespace tarnwick

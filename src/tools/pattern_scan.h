// Finding every position where a byte pattern with wildcards matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick {

// A byte pattern; `wildcard[j]` marks positions that match any byte (their
// entry in `bytes` is not used).
struct BytePattern {
    std::vector<uint8_t> bytes;
    std::vector<bool> wildcard;

    size_t size() const { return bytes.size(); }
    void Add(uint8_t byte) {
        bytes.push_back(byte);
        wildcard.push_back(false);
    }
    void AddWildcard() {
        bytes.push_back(0);
        wildcard.push_back(true);
    }
};

// Every position i in [0, size - pattern.size()] where the pattern matches
// data[i ..], in ascending order, overlapping matches included: exactly the
// positions of a byte-by-byte scan, found at memory speed. Throws
// LimitExceeded(kReplyTooLargeText) when more than `max_matches` positions
// match: the callers derive `max_matches` from the reply limit.
std::vector<size_t> ScanPattern(const uint8_t* data, size_t size, const BytePattern& pattern, size_t max_matches);

}  // namespace tarnwick

// One pass over a file's bytes that measures what Hashes reports of the
// bytes themselves: the whole file's MD5, SHA-1 and SHA-256, its checksum,
// the overlay's entropy, and the MD5, SHA-256 and entropy of chosen byte
// ranges (the sections' raw data). The file is read chunk by chunk, each
// chunk by every measure while it is in the cache, in two lanes of about
// equal work: the file's MD5 (the slowest digest) with the checksum on a
// thread of its own, the SHA digests and the entropy beside it, the ranges'
// MD5 shared out between the two. A chunk's byte counts are
// counted once for all the measures that span it, and a range that covers
// the whole file takes the file's digests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct HashPassPlan {
    uint64_t checksum_offset = 0;  // of the optional header's CheckSum field
    uint64_t overlay_start = 0;    // the file size when there is no overlay
    std::vector<ByteRange> ranges;  // inside the file
    // The request's flag (RequestContext::cancelled, may be null): the pass
    // ends with LimitExceeded at the next chunk once it is set.
    const std::atomic<bool>* cancelled = nullptr;
};

struct RangeMeasure {
    double entropy = 0.0;
    std::string md5;
    std::string sha256;
};

struct HashPassResult {
    std::string md5;
    std::string sha1;
    std::string sha256;
    uint32_t checksum = 0;
    double overlay_entropy = 0.0;
    std::vector<RangeMeasure> ranges;  // in the order of the plan's
};

HashPassResult RunHashPass(std::string_view file, const HashPassPlan& plan);

}  // namespace tarnwick

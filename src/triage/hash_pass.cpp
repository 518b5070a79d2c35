#include "triage/hash_pass.h"

#include <algorithm>
#include <future>
#include <map>
#include <optional>

#include "pe/checksum.h"
#include "platform/digest.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

using platform::Digest;
using platform::DigestKind;

// Small enough to stay in a core's second-level cache while each measure
// reads it, large enough that the per-chunk work is negligible. A multiple
// of 4, as the checksum's pieces must be.
constexpr size_t kChunkBytes = 256 * 1024;

// Calls `visit(offset, chunk)` for each chunk of `file`, in order; stops
// (LimitExceeded) once `cancelled` is set.
template <typename Visit>
void ForEachChunk(std::string_view file, const std::atomic<bool>* cancelled, Visit&& visit) {
    for (uint64_t at = 0; at < file.size(); at += kChunkBytes) {
        StopIfCancelled(cancelled);
        visit(at, file.substr(at, kChunkBytes));
    }
}

// The plan's non-empty ranges met chunk by chunk, in order of their offsets:
// Feed calls `piece(index, bytes, last)` with each range's bytes inside the
// chunk, `last` on the range's final piece. Only the ranges that cross the
// chunk are looked at.
class RangeCursor {
public:
    explicit RangeCursor(const std::vector<ByteRange>& ranges) : ranges_(ranges) {
        for (size_t i = 0; i < ranges.size(); ++i)
            if (ranges[i].length != 0) order_.push_back(i);
        std::stable_sort(order_.begin(), order_.end(),
                         [&](size_t a, size_t b) { return ranges[a].offset < ranges[b].offset; });
    }

    template <typename Piece>
    void Feed(uint64_t at, std::string_view chunk, Piece&& piece) {
        const uint64_t end = at + chunk.size();
        while (next_ < order_.size() && ranges_[order_[next_]].offset < end) open_.push_back(order_[next_++]);
        for (size_t k = 0; k < open_.size();) {
            const ByteRange& range = ranges_[open_[k]];
            const uint64_t from = std::max(range.offset, at);
            const uint64_t to = std::min(range.offset + range.length, end);
            const bool last = to == range.offset + range.length;
            piece(open_[k], chunk.substr(from - at, to - from), last);
            if (last) {
                open_[k] = open_.back();
                open_.pop_back();
            } else {
                ++k;
            }
        }
    }

private:
    const std::vector<ByteRange>& ranges_;
    std::vector<size_t> order_;
    size_t next_ = 0;
    std::vector<size_t> open_;
};

// A range that covers the whole file: its digests are the file's (the same
// bytes), so the lanes leave them to RunHashPass.
bool CoversFile(const ByteRange& range, std::string_view file) {
    return range.offset == 0 && range.length == file.size();
}

// The lane that digests a range's MD5 (none for a range without bytes or
// one that covers the whole file); its SHA-256 and entropy are always the
// other lane's.
enum class Md5Lane : uint8_t { kNone, kMd5, kRest };

// Work per byte relative to MD5's, as measured with OpenSSL on x86-64 (with
// the SHA instructions): what the lanes are balanced by, nothing the results
// depend on.
constexpr double kShaWork = 0.4;  // SHA-1 or SHA-256
constexpr double kCountWork = 0.2;
constexpr double kChecksumWork = 0.03;

// Each range's MD5 lane: the file's MD5 and checksum start the MD5 lane,
// the file's SHA digests, the counts and the ranges' SHA-256 and counts the
// other; then the ranges' MD5, largest first, each to the lane with less
// work so far.
std::vector<Md5Lane> AssignRangeMd5(std::string_view file, const HashPassPlan& plan) {
    const auto size = static_cast<double>(file.size());
    double md5_work = size * (1 + kChecksumWork);
    double rest_work = size * 2 * kShaWork + static_cast<double>(file.size() - plan.overlay_start) * kCountWork;
    std::vector<Md5Lane> lanes(plan.ranges.size(), Md5Lane::kNone);
    std::vector<size_t> order;
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
        if (plan.ranges[i].length == 0 || CoversFile(plan.ranges[i], file)) continue;
        order.push_back(i);
        rest_work += static_cast<double>(plan.ranges[i].length) * (kShaWork + kCountWork);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return plan.ranges[a].length > plan.ranges[b].length; });
    for (const size_t i : order) {
        const auto length = static_cast<double>(plan.ranges[i].length);
        if (md5_work <= rest_work) {
            lanes[i] = Md5Lane::kMd5;
            md5_work += length;
        } else {
            lanes[i] = Md5Lane::kRest;
            rest_work += length;
        }
    }
    return lanes;
}

// The MD5 lane: the file's MD5 and checksum, and the MD5 of the ranges
// assigned to it. A range's state lives from its first piece to its last.
void RunMd5Lane(std::string_view file, const HashPassPlan& plan, const std::vector<Md5Lane>& lanes,
                HashPassResult& result) {
    Digest whole(DigestKind::kMd5);
    CheckSumAccumulator checksum(plan.checksum_offset);
    RangeCursor cursor(plan.ranges);
    std::map<size_t, Digest> open;
    ForEachChunk(file, plan.cancelled, [&](uint64_t at, std::string_view chunk) {
        whole.Update(chunk);
        checksum.Add(chunk);
        cursor.Feed(at, chunk, [&](size_t index, std::string_view bytes, bool last) {
            if (lanes[index] != Md5Lane::kMd5) return;
            Digest& digest = open.try_emplace(index, DigestKind::kMd5).first->second;
            digest.Update(bytes);
            if (!last) return;
            result.ranges[index].md5 = digest.HexDigest();
            open.erase(index);
        });
    });
    result.md5 = whole.HexDigest();
    result.checksum = checksum.Finish();
}

// The byte counts of one chunk, counted the first time a measure takes the
// whole chunk: the overlay and the ranges that span the chunk share them.
class ChunkCounts {
public:
    explicit ChunkCounts(std::string_view chunk) : chunk_(chunk) {}

    // Adds `piece` (a part of the chunk) to `histogram`.
    void AddTo(ByteHistogram& histogram, std::string_view piece) {
        if (piece.size() != chunk_.size()) {
            histogram.Add(piece);
            return;
        }
        if (!counted_) counts_.Add(chunk_);
        counted_ = true;
        histogram.Add(counts_);
    }

private:
    std::string_view chunk_;
    ByteHistogram counts_;
    bool counted_ = false;
};

struct RangeRest {
    Digest sha256{DigestKind::kSha256};
    std::optional<Digest> md5;
    ByteHistogram histogram;
};

// Everything else: the file's SHA-1 and SHA-256, the overlay's entropy, the
// ranges' SHA-256 and entropy, and the MD5 of the ranges assigned to it.
void RunRestLane(std::string_view file, const HashPassPlan& plan, const std::vector<Md5Lane>& lanes,
                 HashPassResult& result) {
    Digest sha1(DigestKind::kSha1);
    Digest sha256(DigestKind::kSha256);
    ByteHistogram overlay;
    RangeCursor cursor(plan.ranges);
    std::map<size_t, RangeRest> open;
    ForEachChunk(file, plan.cancelled, [&](uint64_t at, std::string_view chunk) {
        sha1.Update(chunk);
        sha256.Update(chunk);
        ChunkCounts counts(chunk);
        if (at + chunk.size() > plan.overlay_start)
            counts.AddTo(overlay, chunk.substr(static_cast<size_t>(std::max(plan.overlay_start, at) - at)));
        cursor.Feed(at, chunk, [&](size_t index, std::string_view bytes, bool last) {
            const bool digested = lanes[index] != Md5Lane::kNone;
            RangeRest& state = open.try_emplace(index).first->second;
            if (lanes[index] == Md5Lane::kRest && !state.md5) state.md5.emplace(DigestKind::kMd5);
            if (digested) state.sha256.Update(bytes);
            if (state.md5) state.md5->Update(bytes);
            counts.AddTo(state.histogram, bytes);
            if (!last) return;
            if (digested) result.ranges[index].sha256 = state.sha256.HexDigest();
            if (state.md5) result.ranges[index].md5 = state.md5->HexDigest();
            result.ranges[index].entropy = state.histogram.Entropy();
            open.erase(index);
        });
    });
    result.sha1 = sha1.HexDigest();
    result.sha256 = sha256.HexDigest();
    result.overlay_entropy = overlay.Entropy();
}

}  // namespace

HashPassResult RunHashPass(std::string_view file, const HashPassPlan& plan) {
    HashPassResult result;
    result.ranges.resize(plan.ranges.size());
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
        if (plan.ranges[i].length != 0) continue;
        result.ranges[i].md5 = platform::HexDigestOf(DigestKind::kMd5, {});
        result.ranges[i].sha256 = platform::HexDigestOf(DigestKind::kSha256, {});
    }
    // The two lanes write disjoint fields of `result` (a range's MD5 only the
    // lane assigned it); the future joins the MD5 lane (and hands on its
    // exception) before `result` is read, also when the other lane throws.
    const std::vector<Md5Lane> lanes = AssignRangeMd5(file, plan);
    std::future<void> md5 = std::async(std::launch::async, [&] { RunMd5Lane(file, plan, lanes, result); });
    RunRestLane(file, plan, lanes, result);
    md5.get();
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
        if (plan.ranges[i].length == 0 || !CoversFile(plan.ranges[i], file)) continue;
        result.ranges[i].md5 = result.md5;
        result.ranges[i].sha256 = result.sha256;
    }
    return result;
}

}  // namespace tarnwick

// Helpers shared by the triage reports (interfaces 29 and up): a directory's
// place as reply keys, the Shannon entropy of a stretch of bytes, bounded
// measures of the sections' raw data, the section of an RVA, a list of code
// addresses (the directory slots and the overlay: pe/file_layout.h; the
// checksum: pe/checksum.h; the TLS callbacks: pe/tls_walk.h).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/json_writer.h"
#include "pe/file_layout.h"
#include "frame/request_context.h"
#include "pe/pe_file_state.h"

namespace tarnwick {

// "<stem>_rva", "<stem>_foa" and "<stem>_size" pairs of a present directory.
void AddDirectoryPlace(JsonWriter& object, std::string_view stem, const LocatedDirectory& directory);

// Byte value counts of bytes added piece by piece, and their Shannon
// entropy in bits per byte (0 for no bytes).
class ByteHistogram {
public:
    void Add(std::string_view bytes);
    // Adds the counts of `other` (bytes counted once for several measures).
    void Add(const ByteHistogram& other);
    double Entropy() const;

private:
    std::array<uint64_t, 256> counts_{};
};

// Shannon entropy of `bytes` in bits per byte (0 for no bytes).
double ShannonEntropy(std::string_view bytes);

// Measures of the sections' raw data (digests, entropy), bounded by the file
// whatever the section table says: a range measured before is answered from
// memory, and a new range is measured only while the distinct ranges measured
// so far add up to at most kRangePassesPerFile times the file size. A table
// of a thousand sections that each cover the whole file thus costs one pass,
// not a thousand; overlapping distinct ranges past the bound are left
// unmeasured, and the report says so with kUnmeasuredRangeText. Sections that
// do not overlap never reach the bound.
inline constexpr uint64_t kRangePassesPerFile = 2;
inline constexpr const char* kUnmeasuredRangeText =
    "Not measured: the distinct raw data ranges measured before it already add up to twice the file size "
    "(sections that overlap)";

template <typename Result>
class BoundedRangeMeasure {
public:
    // `cancelled`: the request's flag (RequestContext); each range stops
    // the walk once it is set.
    BoundedRangeMeasure(const PeFileState& file, const std::atomic<bool>* cancelled)
        : reader_(file.reader()), left_(kRangePassesPerFile * reader_.size()), cancelled_(cancelled) {}

    // `measure(bytes)` of the section's raw data as far as it lies inside
    // the file; nothing when the bound leaves it unmeasured.
    template <typename Measure>
    std::optional<Result> Of(const SectionHeader& s, Measure&& measure) {
        const uint64_t start = std::min<uint64_t>(s.PointerToRawData, reader_.size());
        const uint64_t length = std::min<uint64_t>(s.SizeOfRawData, reader_.size() - start);
        const auto key = std::make_pair(start, length);
        if (const auto found = done_.find(key); found != done_.end()) return found->second;
        if (length > left_) return std::nullopt;
        StopIfCancelled(cancelled_);
        left_ -= length;
        return done_.emplace(key, measure(*reader_.TryBytes(start, length))).first->second;
    }

private:
    ByteReader reader_;
    uint64_t left_;
    const std::atomic<bool>* cancelled_;
    std::map<std::pair<uint64_t, uint64_t>, Result> done_;
};

// The section whose virtual extent [VirtualAddress, VirtualAddress +
// max(VirtualSize, SizeOfRawData)) holds `rva`, by name; nothing when none
// does. Section headers that lie outside the file are not looked at.
std::optional<std::string> SectionNameOfRva(const PeFileState& file, uint64_t rva);

// A list of code addresses the loader calls (TLS callbacks, SafeSEH
// handlers) in the shape their reports share: "<count>", "<reason>" when the
// walk stopped early, then "<list>" with an object per address: "<index>"
// counted from 1, the address as VA and as RVA (hex and dec pairs, the VA
// first when `va_first`) and the name of the section that holds it.
struct CodeAddressKeys {
    std::string_view count, reason, list, index, va, rva;
    bool va_first;
};
void AddCodeAddresses(JsonWriter& info, const PeFileState& file, const CodeAddressKeys& keys,
                      const std::vector<uint64_t>& vas, const char* reason, uint64_t image_base);

}  // namespace tarnwick

// Helpers shared by the triage reports (interfaces 29 and up): the data
// directory slots as the optional header declares them, the place of a
// directory's table, and the Shannon entropy of a stretch of bytes.
#pragma once

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/json_writer.h"
#include "frame/request_context.h"
#include "pe/pe_file_state.h"

namespace tarnwick {

// A directory as a report finds it: absent (slot not declared or RVA 0), or
// present with the file offset of its RVA (nothing when no section holds it).
// Throws OutsideFile when the slot runs past the end of the file.
struct LocatedDirectory {
    bool present = false;
    uint32_t rva = 0;
    uint32_t size = 0;
    std::optional<uint64_t> offset;
};
LocatedDirectory LocateDirectory(const PeFileState& file, DirectoryIndex index);

// "<stem>_rva", "<stem>_foa" and "<stem>_size" pairs of a present directory.
void AddDirectoryPlace(JsonWriter& object, std::string_view stem, const LocatedDirectory& directory);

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

// Offset of the CheckSum field from the start of the optional header.
constexpr uint64_t kCheckSumFieldOffset = 64;

// The checksum as the image loader computes it over `bytes` (the whole file),
// skipping the CheckSum field at `checksum_offset`.
uint32_t ComputeCheckSum(std::string_view bytes, uint64_t checksum_offset);

// Where the overlay starts (see triage_common.cpp for the rule); nothing when
// the file ends where its headers, sections and data directories end.
std::optional<uint64_t> OverlayStart(const PeFileState& file);

// Where the TLS callback array can be read: from its file offset up to the
// end of the raw data of the section that holds it (cut at the end of the file).
struct CallbackArray {
    uint64_t offset = 0;
    uint64_t end = 0;
};

// Nothing when the array's VA is below the image base or no section's raw
// data holds its RVA.
std::optional<CallbackArray> LocateCallbacks(const PeFileState& file, uint64_t va, uint64_t image_base);

}  // namespace tarnwick

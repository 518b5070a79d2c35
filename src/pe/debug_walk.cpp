/*
 * Decodes the CodeView record that a debug directory entry points to. ReadCodeView takes the data
 * as one bounded view, settles absent and too short records, then chooses a layout by the leading
 * four bytes. U32At and PathIn do not check that their offsets fit, so the length tests must come
 * before them.
 */
#include "pe/debug_walk.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace tarnwick {
namespace {

// Compared with a little-endian read: the stored bytes 52 53 44 53 give 0x53445352.
constexpr uint32_t kRsdsSignature = 0x53445352;  // "RSDS"
constexpr uint32_t kNb10Signature = 0x3031424E;  // "NB10"
constexpr uint64_t kRsdsGuidOffset = 4;
constexpr uint64_t kRsdsAgeOffset = 20;
constexpr uint64_t kRsdsPathOffset = 24;
constexpr uint64_t kNb10SignatureOffset = 8;
constexpr uint64_t kNb10AgeOffset = 12;
constexpr uint64_t kNb10PathOffset = 16;

uint32_t U32At(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t k = 0; k < 4; ++k) value |= uint32_t{static_cast<uint8_t>(bytes[at + k])} << (8 * k);
    return value;
}

// The path stored from `at` to its terminating zero, or to the end of the record.
std::string PathIn(std::string_view record, size_t at) {
    const std::string_view rest = record.substr(at);
    // Without a zero, find gives npos and substr keeps the whole rest.
    return std::string(rest.substr(0, rest.find('\0')));
}

}  // namespace

CodeViewRecord ReadCodeView(const ByteReader& file, const DebugDirectoryEntry& entry) {
    CodeViewRecord out;
    const std::optional<std::string_view> record = file.TryBytes(entry.PointerToRawData, entry.SizeOfData);
    if (!record || entry.PointerToRawData == 0) return out;
    if (record->size() < 4) {
        out.kind = CodeViewKind::kTooShort;
        return out;
    }
    const uint32_t signature = U32At(*record, 0);
    // A record of exactly 24 bytes passes and yields an empty path; at 23 it falls through to
    // kOther, which keeps the age read inside the view.
    if (signature == kRsdsSignature && record->size() >= kRsdsPathOffset) {
        out.kind = CodeViewKind::kRsds;
        std::memcpy(out.guid.data(), record->data() + kRsdsGuidOffset, out.guid.size());
        out.age = U32At(*record, kRsdsAgeOffset);
        out.path = PathIn(*record, kRsdsPathOffset);
    } else if (signature == kNb10Signature && record->size() >= kNb10PathOffset) {
        out.kind = CodeViewKind::kNb10;
        out.pdb_signature = U32At(*record, kNb10SignatureOffset);
        out.age = U32At(*record, kNb10AgeOffset);
        out.path = PathIn(*record, kNb10PathOffset);
    } else {
        out.kind = CodeViewKind::kOther;
        out.signature = std::string(record->substr(0, 4));
    }
    return out;
}

}  // namespace tarnwick

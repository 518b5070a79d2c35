/*
 * Finds the masked Rich header in front of the NT headers and unmasks it: a forward search finds
 * the end marker, the dword after it is the XOR key, and a backward search with that key finds the
 * start. RichChecksum then sums the bytes before that start and the decoded entries, and returns
 * the sum without comparing it with the key.
 */
#include "pe/rich_walk.h"

#include <bit>

namespace tarnwick {
namespace {

constexpr uint32_t kRichMarker = 0x68636952;  // "Rich"
constexpr uint32_t kDansMarker = 0x536E6144;  // "DanS"
constexpr uint64_t kRichSearchStart = 0x80;   // behind the DOS header and the usual stub
constexpr uint64_t kLfanewOffset = 0x3C;
constexpr uint64_t kDansHeaderBytes = 16;     // "DanS" and three zero dwords, masked

}  // namespace

std::optional<RichHeader> FindRichHeader(const PeFileState& file) {
    const ByteReader reader = file.reader();
    if (!file.isOpened) return std::nullopt;
    const uint64_t bound = file.headers.NtOffset();
    RichHeader header;
    bool found = false;
    // Both the marker and its key must end by the NT headers: with a bound of 0x88 only 0x80 is
    // tried.
    for (uint64_t at = kRichSearchStart; at + 8 <= bound; at += 4) {
        if (reader.Try<uint32_t>(at) == kRichMarker) {
            header.rich_offset = at;
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    const auto key = reader.Try<uint32_t>(header.rich_offset + 4);
    if (!key) return std::nullopt;
    header.key = *key;
    found = false;
    // Testing before the subtraction makes 0x80 the last offset tried; the match nearest the
    // marker wins.
    for (uint64_t at = header.rich_offset; at > kRichSearchStart;) {
        at -= 4;
        if (reader.Try<uint32_t>(at) == (kDansMarker ^ header.key)) {
            header.dans_offset = at;
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    const uint64_t first_entry = header.dans_offset + kDansHeaderBytes;
    // The first test keeps the unsigned subtraction from wrapping. With the start at 0x80 and the
    // marker at 0xA8, entries begin at 0x90 and 24 bytes hold 3 of them.
    if (first_entry > header.rich_offset || (header.rich_offset - first_entry) % 8 != 0) return std::nullopt;
    // A zero dword XORed with the key is the key itself.
    for (uint64_t at = header.dans_offset + 4; at < first_entry; at += 4)
        if (reader.Try<uint32_t>(at) != header.key) return std::nullopt;
    for (uint64_t at = first_entry; at < header.rich_offset; at += 8) {
        // Dereferenced without a test because the marker behind these bytes has already been read.
        // An unmasked 0x00AB1234 gives product_id 0xAB and build 0x1234.
        const uint32_t id = *reader.Try<uint32_t>(at) ^ header.key;
        RichEntry entry;
        entry.offset = at;
        entry.product_id = static_cast<uint16_t>(id >> 16);
        entry.build = static_cast<uint16_t>(id & 0xFFFF);
        entry.count = *reader.Try<uint32_t>(at + 4) ^ header.key;
        header.entries.push_back(entry);
    }
    const std::string_view masked = *reader.TryBytes(header.dans_offset, header.rich_offset - header.dans_offset);
    header.clear_data.resize(masked.size());
    // Applies the key's bytes lowest first, matching the little-endian dwords: key 0x11223344
    // masks with 0x44, 0x33, 0x22, 0x11, then repeats.
    for (size_t i = 0; i < masked.size(); ++i)
        header.clear_data[i] = static_cast<char>(masked[i] ^ static_cast<char>(header.key >> (8 * (i % 4))));
    return header;
}

uint32_t RichChecksum(const PeFileState& file, const RichHeader& header) {
    // Needs a header that FindRichHeader returned for this same file, as the result is used
    // unchecked.
    const std::string_view before = *file.reader().TryBytes(0, header.dans_offset);
    auto checksum = static_cast<uint32_t>(header.dans_offset);
    for (uint64_t i = 0; i < before.size(); ++i) {
        // The e_lfanew bytes add nothing, but `i` still advances, so later bytes keep the rotation
        // of their file offset.
        if (i >= kLfanewOffset && i < kLfanewOffset + 4) continue;
        // The uint8_t cast stops bytes above 0x7F from being sign-extended. A byte 0x5A at offset
        // 1 adds 0xB4.
        checksum += std::rotl(static_cast<uint32_t>(static_cast<uint8_t>(before[i])), static_cast<int>(i % 32));
    }
    for (const RichEntry& entry : header.entries)
        checksum += std::rotl(uint32_t{entry.product_id} << 16 | entry.build, static_cast<int>(entry.count % 32));
    return checksum;
}

}  // namespace tarnwick

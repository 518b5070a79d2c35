/*
 * Locates a PE file's certificate table, splits it into entries with their parsed signatures, and
 * checks a signature's stated digest against one computed from the file. The walk depends on the
 * extent the locating step has bounds-checked. Digests are computed on first request and cached by
 * kind, so signatures sharing a kind cost one pass over the file.
 */
#include "pe/certificate_walk.h"

#include <algorithm>

#include "pe/checksum.h"

namespace tarnwick {
namespace {

constexpr uint64_t kWinCertificateHeaderBytes = 8;  // dwLength, wRevision, wCertificateType
constexpr uint64_t kEntryAlignment = 8;
constexpr uint64_t kCheckSumFieldBytes = 4;

}  // namespace

std::optional<CertificateTable> LocateCertificateTable(const PeFileState& file) {
    const std::optional<DataDirectory> slot = file.headers.DeclaredDirectory(kDirSecurity);
    // The security directory's VirtualAddress is a file offset, not an RVA, so it is checked
    // against the file without section mapping.
    if (!slot || slot->VirtualAddress == 0 || slot->Size == 0) return std::nullopt;
    if (!file.reader().Contains(uint64_t{slot->VirtualAddress}, slot->Size))
        throw OutsideFile("certificate table", slot->VirtualAddress, slot->Size, file.fileSize);
    return CertificateTable{slot->VirtualAddress, slot->Size};
}

CertificateWalk WalkCertificates(const PeFileState& file, const CertificateTable& table) {
    const ByteReader reader = file.reader();
    const uint64_t end = table.offset + table.size;
    CertificateWalk walk;
    // `at` never passes `end`, so the unsigned subtraction cannot wrap. A tail under 8 bytes ends
    // the walk with no stop reason.
    for (uint64_t at = table.offset; end - at >= kWinCertificateHeaderBytes;) {
        CertificateEntry entry;
        entry.offset = at;
        entry.length = reader.U32(at, "certificate entry");
        entry.revision = reader.U16(at + 4, "certificate entry");
        entry.type = reader.U16(at + 6, "certificate entry");
        // A length of 0 would give a step of 0 and loop forever. The bad entry is still recorded.
        if (entry.length < kWinCertificateHeaderBytes) {
            walk.entries.push_back(entry);
            walk.stop_reason = "A certificate entry is shorter than its 8-byte header";
            break;
        }
        if (entry.length > end - at) {
            walk.entries.push_back(entry);
            walk.stop_reason = "A certificate entry runs past the end of the certificate table";
            break;
        }
        if (entry.type == kWinCertTypePkcsSignedData)
            entry.signature = platform::ParseAuthenticode(reader.Bytes(
                at + kWinCertificateHeaderBytes, entry.length - kWinCertificateHeaderBytes, "certificate entry"));
        walk.entries.push_back(std::move(entry));
        // Entries start on 8-byte boundaries: a length of 13 steps 16. Widening to 64 bits keeps
        // the rounding from wrapping, and the length comes from the stored entry because `entry`
        // was moved.
        const uint64_t step = (uint64_t{walk.entries.back().length} + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment;
        if (step >= end - at) break;
        at += step;
    }
    return walk;
}

const std::string& AuthenticodeDigests::Of(platform::DigestKind kind) {
    auto found = computed_.find(kind);
    if (found != computed_.end()) return found->second;
    const ByteReader reader = file_.reader();
    const uint64_t checksum = file_.headers.OptionalOffset() + kCheckSumFieldOffset;
    const uint64_t slot =
        file_.headers.DirectoryTableOffset() + uint64_t{kDirSecurity} * sizeof(DataDirectory);
    // The excluded stretches in file order (a hostile table may overlap the
    // headers: what lies before `at` is then already hashed).
    struct Skip {
        uint64_t offset;
        uint64_t length;
    };
    const Skip skips[] = {{checksum, kCheckSumFieldBytes}, {slot, sizeof(DataDirectory)}, {table_.offset, table_.size}};
    platform::Digest digest(kind);
    uint64_t at = 0;
    for (const Skip& skip : skips) {
        if (skip.offset > at) digest.Update(reader.Bytes(at, skip.offset - at, "file"));
        // `at` only moves forward and is capped at the file size, so no byte is hashed twice. With
        // a table at 900 of size 100 in a 1000-byte file, `at` ends at 1000 and the last update is
        // empty.
        at = std::max(at, std::min(skip.offset + skip.length, reader.size()));
    }
    digest.Update(reader.Bytes(at, reader.size() - at, "file"));
    return computed_.emplace(kind, digest.HexDigest()).first->second;
}

DigestCheck CheckDigest(const platform::SignatureRecord& signature, AuthenticodeDigests& digests) {
    DigestCheck check;
    // Without a digest kind nothing is hashed and `computed` stays empty.
    if (!signature.digest_kind) return check;
    check.computed = digests.Of(*signature.digest_kind);
    check.matches = *check.computed == signature.signed_digest;
    return check;
}

}  // namespace tarnwick

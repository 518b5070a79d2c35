// The certificate table (data directory slot 4, which holds a file offset,
// not an RVA): its WIN_CERTIFICATE entries, the Authenticode signatures they
// carry, and the Authenticode digest of the file they are checked against.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pe/pe_file_state.h"
#include "platform/authenticode.h"

namespace tarnwick {

constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

struct CertificateTable {
    uint64_t offset = 0;  // file offset
    uint32_t size = 0;
};

// The table as slot 4 declares it: nothing when the slot lies at an index >=
// NumberOfRvaAndSizes or its offset or size is 0. Throws OutsideFile when the
// table runs past the end of the file.
std::optional<CertificateTable> LocateCertificateTable(const PeFileState& file);

struct CertificateEntry {
    uint64_t offset = 0;  // file offset of the WIN_CERTIFICATE header
    uint32_t length = 0;  // dwLength: header and certificate bytes
    uint16_t revision = 0;
    uint16_t type = 0;
    // For a PKCS#7 SignedData entry of at least its header's length.
    std::optional<platform::SignatureParse> signature;
};

struct CertificateWalk {
    std::vector<CertificateEntry> entries;  // in table order
    // Why the walk stopped before the end of the table (an entry shorter than
    // its header or running past the table); nothing when it reached the end.
    std::optional<std::string> stop_reason;
};

// Walks the entries from the table's start, each at the previous one's
// offset plus its length rounded up to 8, while a whole header fits in the
// table. Reads only inside the table.
CertificateWalk WalkCertificates(const PeFileState& file, const CertificateTable& table);

// The Authenticode digest of the file: every byte except the CheckSum field,
// the certificate table's slot and the certificate table itself, in file
// order. Each algorithm is computed once per object.
class AuthenticodeDigests {
public:
    AuthenticodeDigests(const PeFileState& file, const CertificateTable& table) : file_(file), table_(table) {}
    const std::string& Of(platform::DigestKind kind);

private:
    const PeFileState& file_;
    CertificateTable table_;
    std::map<platform::DigestKind, std::string> computed_;
};

// The computed digest of a signature and whether it equals the signed one;
// both absent when its algorithm is not one the digest seam computes (the
// signature is then neither confirmed nor refuted).
struct DigestCheck {
    std::optional<std::string> computed;
    std::optional<bool> matches;
};
DigestCheck CheckDigest(const platform::SignatureRecord& signature, AuthenticodeDigests& digests);

}  // namespace tarnwick

// Reading an Authenticode signature (a PKCS#7 SignedData blob from a
// WIN_CERTIFICATE entry) into plain records, countersignatures included:
// OpenSSL on Linux. The Windows build has no PKCS#7 reader and answers every
// blob with a fixed failure text (so it reports no countersignature either).
//
// Only the structure is read: no signature value is checked and no
// certificate chain is evaluated against a root store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"

namespace tarnwick::platform {

// One embedded X.509 certificate. Names are in the one-line "/CN=.../O=..."
// form (bytes outside printable ASCII escaped as \xHH), times as
// "YYYY-MM-DDTHH:MM:SSZ", serial and thumbprint as lower-case hexadecimal.
struct CertificateRecord {
    std::string subject;
    std::string issuer;
    std::string serial;
    std::string not_before;
    std::string not_after;
    std::string sha1_thumbprint;
};

// A countersignature (unauthenticated attribute of the signer): an RFC 3161
// time-stamp token, or a legacy Authenticode (PKCS#9) countersignature. Its
// message imprint is the digest of the signature value it stamps.
enum class CountersignatureKind { kRfc3161, kAuthenticode };

struct CountersignatureRecord {
    CountersignatureKind kind = CountersignatureKind::kRfc3161;
    std::string failure;                 // why it could not be read; then nothing below is set
    std::optional<std::string> time;     // genTime (RFC 3161) or the signingTime attribute (legacy)
    std::string tsa_subject;             // the time-stamp signer's certificate subject; empty when none matches
    std::string digest_algorithm;        // the imprint's algorithm, short name
    std::optional<bool> imprint_matches;  // absent when the digest seam cannot compute the algorithm
};

struct SignatureParse;

struct SignatureRecord {
    std::string digest_algorithm;           // short name of the algorithm, e.g. "sha256"
    std::optional<DigestKind> digest_kind;  // absent when the digest seam cannot compute it
    std::string signed_digest;              // the digest in the SpcIndirectDataContent, lower-case hex
    std::string signer_subject;             // empty when no embedded certificate matches the signer
    std::string signer_issuer;
    std::string signer_serial;
    std::optional<std::string> signing_time;  // the authenticated signingTime attribute
    std::vector<CountersignatureRecord> countersignatures;  // in stored order
    std::vector<CertificateRecord> certificates;
    std::vector<SignatureParse> nested;     // nested signatures (unauthenticated attribute), in stored order
};

// The outcome of reading one blob: the record, or the text of the first
// thing that could not be read.
struct SignatureParse {
    std::optional<SignatureRecord> signature;
    std::string failure;
};

// Nested signatures deeper than this are not read (the outermost is level 1).
constexpr int kMaxSignatureNesting = 4;

// Reads `der` as a PKCS#7 SignedData holding Authenticode content. Never
// reads outside `der`; never throws for malformed input.
SignatureParse ParseAuthenticode(std::string_view der);

}  // namespace tarnwick::platform

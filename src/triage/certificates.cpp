// Interface "Certificates": the WIN_CERTIFICATE entries of the certificate
// table and, for Authenticode (PKCS#7 SignedData) entries, the signed digest
// checked against the digest computed over the file, the signer, the
// countersignatures (RFC 3161 and legacy, each with its time, time-stamping
// authority and whether its imprint matches the signature value it stamps)
// and every embedded certificate, nested signatures included. Trust in a root is not
// evaluated. A table that runs past the end of the file gets the
// truncated-structure reply; inside the table every entry is read within its
// bounds, and a blob OpenSSL cannot decode is reported under
// "signature_reason" beside its entry.
#include "text/flag_texts.h"
#include "frame/handler_frame.h"
#include "pe/certificate_walk.h"

namespace tarnwick {
namespace {

using platform::CertificateRecord;
using platform::CountersignatureKind;
using platform::CountersignatureRecord;
using platform::SignatureParse;
using platform::SignatureRecord;

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build certificates response",
    "Unknown error, failed to parse the certificate table",
};

constexpr char kTrust[] =
    "Not evaluated: no root certificate store is consulted, so the chain of the embedded certificates is reported "
    "as stored, not as trusted";

constexpr ValueText kRevisionTexts[] = {
    {0x0100, "WIN_CERT_REVISION_1_0 (legacy version 1 certificate)"},
    {0x0200, "WIN_CERT_REVISION_2_0 (current version 2 certificate)"},
};

constexpr ValueText kTypeTexts[] = {
    {0x0001, "WIN_CERT_TYPE_X509 (an X.509 certificate)"},
    {kWinCertTypePkcsSignedData, "WIN_CERT_TYPE_PKCS_SIGNED_DATA (a PKCS#7 SignedData structure, Authenticode)"},
    {0x0003, "WIN_CERT_TYPE_RESERVED_1 (reserved)"},
    {0x0004, "WIN_CERT_TYPE_TS_STACK_SIGNED (terminal server protocol stack certificate signing)"},
};

constexpr char kUncomputed[] = "The digest algorithm is not one this server computes";

constexpr const char* KindText(CountersignatureKind kind) {
    return kind == CountersignatureKind::kRfc3161 ? "rfc3161" : "authenticode";
}

// `value`, or null when it is not known.
void AddOptionalBool(JsonWriter& out, std::string_view key, std::optional<bool> value) {
    out.Key(key);
    if (value) out.Bool(*value);
    else out.Null();
}

void WriteCountersignature(JsonWriter& out, const CountersignatureRecord& c) {
    out.BeginObject();
    out.AddString("kind", KindText(c.kind));
    if (!c.failure.empty()) {
        out.AddString("reason", c.failure);
    } else {
        if (c.time) out.AddString("time", *c.time);
        out.AddString("tsa_subject", c.tsa_subject);
        out.AddString("digest_algorithm", c.digest_algorithm);
        AddOptionalBool(out, "imprint_matches", c.imprint_matches);
        if (!c.imprint_matches) out.AddString("imprint_reason", kUncomputed);
    }
    out.EndObject();
}

void WriteCertificate(JsonWriter& out, const CertificateRecord& c) {
    out.BeginObject();
    out.AddString("subject", c.subject);
    out.AddString("issuer", c.issuer);
    out.AddString("serial", c.serial);
    out.AddString("not_before", c.not_before);
    out.AddString("not_after", c.not_after);
    out.AddString("sha1_thumbprint", c.sha1_thumbprint);
    out.EndObject();
}

void AddSignature(JsonWriter& out, const SignatureParse& parse, AuthenticodeDigests& digests);

// The keys of one decoded signature, into the open object; nested
// signatures in the same shape.
void AddSignatureRecord(JsonWriter& out, const SignatureRecord& s, AuthenticodeDigests& digests) {
    const DigestCheck check = CheckDigest(s, digests);
    out.AddString("digest_algorithm", s.digest_algorithm);
    out.AddString("signed_digest", s.signed_digest);
    out.AddString("computed_digest", check.computed.value_or(""));
    if (!check.computed) out.AddString("computed_digest_reason", kUncomputed);
    AddOptionalBool(out, "digest_matches", check.matches);
    out.BeginObject("signer");
    out.AddString("subject", s.signer_subject);
    out.AddString("issuer", s.signer_issuer);
    out.AddString("serial", s.signer_serial);
    out.EndObject();
    if (s.signing_time) out.AddString("signing_time", *s.signing_time);
    out.AddUnsigned("countersignature_count", s.countersignatures.size());
    out.BeginArray("countersignatures");
    for (const CountersignatureRecord& c : s.countersignatures) WriteCountersignature(out, c);
    out.EndArray();
    out.AddUnsigned("certificate_count", s.certificates.size());
    out.BeginArray("certificates");
    for (const CertificateRecord& c : s.certificates) WriteCertificate(out, c);
    out.EndArray();
    out.AddUnsigned("nested_signature_count", s.nested.size());
    out.BeginArray("nested_signatures");
    for (const SignatureParse& n : s.nested) {
        out.BeginObject();
        AddSignature(out, n, digests);
        out.EndObject();
    }
    out.EndArray();
}

// "signature" (or "signature_reason" when it does not decode), into the open object.
void AddSignature(JsonWriter& out, const SignatureParse& parse, AuthenticodeDigests& digests) {
    if (!parse.signature) return out.AddString("signature_reason", parse.failure);
    out.BeginObject("signature");
    AddSignatureRecord(out, *parse.signature, digests);
    out.EndObject();
}

}  // namespace

HandlerResult HandleCertificates(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const std::optional<CertificateTable> table = LocateCertificateTable(file);
        if (!table) {
            result.BeginObject("certificates_info");
            result.AddString("reason",
                             "Certificate table not found (absent, or offset or size 0 in the data directory table)");
            result.AddUnsigned("entry_count", 0);
            result.EndObject();
            result.AddString("message", "Certificate table not found");
            return;
        }
        const CertificateWalk walk = WalkCertificates(file, *table);
        AuthenticodeDigests digests(file, *table);
        result.AddString("message", "Certificate table parsed successfully");
        result.BeginObject("certificates_info");
        result.AddHexDec("cert_table_foa", table->offset);
        result.AddHexDec("cert_table_size", table->size);
        result.AddString("trust", kTrust);
        result.AddUnsigned("entry_count", walk.entries.size());
        if (walk.stop_reason) result.AddString("entries_reason", *walk.stop_reason);
        result.BeginArray("entries");
        uint64_t index = 0;
        for (const CertificateEntry& e : walk.entries) {
            result.BeginObject();
            result.AddUnsigned("entry_index", ++index);
            result.AddHexDec("entry_foa", e.offset);
            result.AddHexDec("length", e.length);
            result.AddHexDecDesc("revision", e.revision, LookupText(e.revision, kRevisionTexts, "Unknown revision"));
            result.AddHexDecDesc("certificate_type", e.type,
                                 LookupText(e.type, kTypeTexts, "Unknown certificate type"));
            if (e.signature) AddSignature(result, *e.signature, digests);
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick

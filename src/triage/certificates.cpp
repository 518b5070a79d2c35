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
#include "triage/certificate_walk.h"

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

void AddCountersignature(cJSON* list, const CountersignatureRecord& c) {
    cJSON* countersignature = AppendObject(list);
    AddString(countersignature, "kind", KindText(c.kind));
    if (!c.failure.empty()) return AddString(countersignature, "reason", c.failure);
    if (c.time) AddString(countersignature, "time", *c.time);
    AddString(countersignature, "tsa_subject", c.tsa_subject);
    AddString(countersignature, "digest_algorithm", c.digest_algorithm);
    AddOptionalBool(countersignature, "imprint_matches", c.imprint_matches);
    if (!c.imprint_matches) AddString(countersignature, "imprint_reason", kUncomputed);
}

void AddCertificate(cJSON* list, const CertificateRecord& c) {
    cJSON* certificate = AppendObject(list);
    AddString(certificate, "subject", c.subject);
    AddString(certificate, "issuer", c.issuer);
    AddString(certificate, "serial", c.serial);
    AddString(certificate, "not_before", c.not_before);
    AddString(certificate, "not_after", c.not_after);
    AddString(certificate, "sha1_thumbprint", c.sha1_thumbprint);
}

void AddSignature(cJSON* object, const SignatureParse& parse, AuthenticodeDigests& digests);

// The keys of one decoded signature; nested signatures in the same shape.
void AddSignatureRecord(cJSON* signature, const SignatureRecord& s, AuthenticodeDigests& digests) {
    const DigestCheck check = CheckDigest(s, digests);
    AddString(signature, "digest_algorithm", s.digest_algorithm);
    AddString(signature, "signed_digest", s.signed_digest);
    AddString(signature, "computed_digest", check.computed.value_or(""));
    if (!check.computed)
        AddString(signature, "computed_digest_reason", kUncomputed);
    AddOptionalBool(signature, "digest_matches", check.matches);
    cJSON* signer = AddObject(signature, "signer");
    AddString(signer, "subject", s.signer_subject);
    AddString(signer, "issuer", s.signer_issuer);
    AddString(signer, "serial", s.signer_serial);
    if (s.signing_time) AddString(signature, "signing_time", *s.signing_time);
    AddUnsigned(signature, "countersignature_count", s.countersignatures.size());
    cJSON* countersignatures = AddArray(signature, "countersignatures");
    for (const CountersignatureRecord& c : s.countersignatures) AddCountersignature(countersignatures, c);
    AddUnsigned(signature, "certificate_count", s.certificates.size());
    cJSON* certificates = AddArray(signature, "certificates");
    for (const CertificateRecord& c : s.certificates) AddCertificate(certificates, c);
    AddUnsigned(signature, "nested_signature_count", s.nested.size());
    cJSON* nested = AddArray(signature, "nested_signatures");
    for (const SignatureParse& n : s.nested) AddSignature(AppendObject(nested), n, digests);
}

void AddSignature(cJSON* object, const SignatureParse& parse, AuthenticodeDigests& digests) {
    if (!parse.signature) {
        AddString(object, "signature_reason", parse.failure);
        return;
    }
    AddSignatureRecord(AddObject(object, "signature"), *parse.signature, digests);
}

}  // namespace

HandlerResult HandleCertificates(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](cJSON* result, const PeFileState& file) {
        const std::optional<CertificateTable> table = LocateCertificateTable(file);
        if (!table) {
            cJSON* info = AddObject(result, "certificates_info");
            AddString(info, "reason",
                      "Certificate table not found (absent, or offset or size 0 in the data directory table)");
            AddUnsigned(info, "entry_count", 0);
            AddString(result, "message", "Certificate table not found");
            return;
        }
        const CertificateWalk walk = WalkCertificates(file, *table);
        AuthenticodeDigests digests(file, *table);
        JsonPtr info(NewObject());
        AddHexDec(info.get(), "cert_table_foa", table->offset);
        AddHexDec(info.get(), "cert_table_size", table->size);
        AddString(info.get(), "trust", kTrust);
        AddUnsigned(info.get(), "entry_count", walk.entries.size());
        if (walk.stop_reason) AddString(info.get(), "entries_reason", *walk.stop_reason);
        cJSON* entries = AddArray(info.get(), "entries");
        uint64_t index = 0;
        for (const CertificateEntry& e : walk.entries) {
            cJSON* entry = AppendObject(entries);
            AddUnsigned(entry, "entry_index", ++index);
            AddHexDec(entry, "entry_foa", e.offset);
            AddHexDec(entry, "length", e.length);
            AddHexDecDesc(entry, "revision", e.revision, LookupText(e.revision, kRevisionTexts, "Unknown revision"));
            AddHexDecDesc(entry, "certificate_type", e.type,
                          LookupText(e.type, kTypeTexts, "Unknown certificate type"));
            if (e.signature) AddSignature(entry, *e.signature, digests);
        }
        AddString(result, "message", "Certificate table parsed successfully");
        AddItem(result, "certificates_info", info.release());
    });
}

}  // namespace tarnwick

// Authenticode signatures read with OpenSSL's DER decoders. Every decoder is
// given the length of the bytes it may read; what OpenSSL cannot decode ends
// the reading of that blob with a failure text.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "platform/authenticode.h"

namespace tarnwick::platform {
namespace {

// These OIDs are compared with the dotted text from OidText, so a match does not depend on OpenSSL
// having a name for them.
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kSpcNestedSignatureOid[] = "1.3.6.1.4.1.311.2.4.1";
constexpr char kRfc3161TimestampOid[] = "1.3.6.1.4.1.311.3.3.1";  // SPC_RFC3161_OBJID
// OBJ_obj2txt cuts longer text to fit and still ends it with a zero; the OIDs compared here are
// far shorter.
constexpr int kOidTextBytes = 128;

// The deleters let unique_ptr own what OpenSSL allocates, so each object is released on the early
// returns and when Unreadable is thrown past it.
struct Pkcs7Deleter {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct SignerInfoDeleter {
    void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
};
struct TstInfoDeleter {
    void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
};
struct X509SigDeleter {
    void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};
struct BignumDeleter {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
// For strings that OpenSSL allocates itself (X509_NAME_oneline, BN_bn2hex); these must go back
// through OPENSSL_free, not delete.
struct OpensslTextDeleter {
    void operator()(char* p) const { OPENSSL_free(p); }
};

// A failure while reading one blob: its text ends up in SignatureParse.
struct Unreadable {
    // Points at a string literal, so it is still valid when ParseAt catches the exception and
    // copies the text.
    const char* text;
};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The last argument of OBJ_obj2txt asks for the dotted number even when OpenSSL knows a name, as
// the OID constants above require. An object that cannot be converted gives an empty string, which
// equals none of them.
std::string OidText(const ASN1_OBJECT* object) {
    char text[kOidTextBytes] = {};
    if (OBJ_obj2txt(text, sizeof text, object, 1) <= 0) return "";
    return text;
}

// With a null buffer X509_NAME_oneline allocates the string, so long names are not cut; the caller
// has to free it.
std::string NameText(const X509_NAME* name) {
    if (!name) return "";
    std::unique_ptr<char, OpensslTextDeleter> text(X509_NAME_oneline(name, nullptr, 0));
    return text ? std::string(text.get()) : std::string();
}

// BN_bn2hex writes whole bytes in upper case, so serial 10 comes out as "0A" and is returned as
// "0a". A missing or unconvertible serial gives an empty string.
std::string SerialText(const ASN1_INTEGER* serial) {
    if (!serial) return "";
    std::unique_ptr<BIGNUM, BignumDeleter> number(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!number) return "";
    std::unique_ptr<char, OpensslTextDeleter> hex(BN_bn2hex(number.get()));
    return hex ? Lower(hex.get()) : std::string();
}

// The null test must come first: ASN1_TIME_to_tm takes a null time to mean the current time. The
// parts are in GMT, which justifies the fixed "Z"; the UTCTime 240131120000Z becomes
// "2024-01-31T12:00:00Z". Empty means missing or malformed.
std::string TimeText(const ASN1_TIME* time) {
    std::tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return "";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// An OID that OpenSSL does not know has NID_undef and also ends in the default case, so callers
// need no separate test for it.
std::optional<DigestKind> KindOf(int nid) {
    switch (nid) {
        case NID_md5: return DigestKind::kMd5;
        case NID_sha1: return DigestKind::kSha1;
        case NID_sha256: return DigestKind::kSha256;
        case NID_sha384: return DigestKind::kSha384;
        case NID_sha512: return DigestKind::kSha512;
        default: return std::nullopt;
    }
}

// OpenSSL's short name "SHA256" becomes "sha256"; an algorithm it does not know is reported by its
// dotted OID instead of being left blank.
std::string AlgorithmName(const ASN1_OBJECT* oid) {
    const int nid = OBJ_obj2nid(oid);
    return nid == NID_undef ? OidText(oid) : Lower(OBJ_nid2sn(nid));
}

// The names, serial and times are borrowed from the certificate and copied into strings here, so
// the record outlives the PKCS7 object. A part that cannot be converted leaves its field empty and
// does not fail the blob.
CertificateRecord ReadCertificate(X509* certificate) {
    CertificateRecord record;
    record.subject = NameText(X509_get_subject_name(certificate));
    record.issuer = NameText(X509_get_issuer_name(certificate));
    record.serial = SerialText(X509_get0_serialNumber(certificate));
    record.not_before = TimeText(X509_get0_notBefore(certificate));
    record.not_after = TimeText(X509_get0_notAfter(certificate));
    unsigned char thumbprint[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha1(), thumbprint, &size) == 1) record.sha1_thumbprint = ToLowerHex(thumbprint, size);
    return record;
}

// The DigestInfo of SpcIndirectDataContent ::= SEQUENCE { data
// SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }.
void ReadIndirectData(const PKCS7* content, SignatureRecord& record) {
    // The type must be checked before the union `d` is read: `d.other` is the member in use only
    // for content types that OpenSSL has no structure for, as is the case with this OID.
    if (!content || OidText(content->type) != kSpcIndirectDataOid)
        throw Unreadable{"The signed content is not Authenticode indirect data"};
    const ASN1_TYPE* any = content->d.other;
    if (!any || any->type != V_ASN1_SEQUENCE || !any->value.sequence)
        throw Unreadable{"The Authenticode indirect data is not a sequence"};
    // For a SEQUENCE the ASN1_TYPE keeps the complete encoding, tag and length included, so the
    // walk starts at the outer header and not at its contents.
    const unsigned char* at = any->value.sequence->data;
    const unsigned char* const end = at + any->value.sequence->length;
    long length = 0;
    int tag = 0;
    int klass = 0;
    // Bit 0x80: an error or a length past the bytes given; 0x21: indefinite length.
    auto next_header = [&] {
        // Moves `at` past the header to the first content byte. Calling it twice in a row
        // therefore steps into the outer sequence and then into its first element.
        const int flags = ASN1_get_object(&at, &length, &tag, &klass, end - at);
        if ((flags & 0x80) || (flags & 0x21) == 0x21 || tag != V_ASN1_SEQUENCE)
            throw Unreadable{"The Authenticode indirect data is malformed"};
    };
    next_header();  // SpcIndirectDataContent
    next_header();  // data: skipped
    // next_header has already refused a length that runs past `end`, so this lands at most on
    // `end`. With a `data` header of 30 17, `length` is 23 and the DigestInfo starts 23 bytes
    // further on.
    at += length;
    // X509_SIG has the same ASN.1 shape as DigestInfo, an algorithm identifier followed by an
    // octet string, so its decoder serves here.
    std::unique_ptr<X509_SIG, X509SigDeleter> info(d2i_X509_SIG(nullptr, &at, end - at));
    if (!info) throw Unreadable{"The Authenticode message digest is malformed"};
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    // The algorithm and digest stay owned by `info`; they are copied into the record before it
    // goes out of scope.
    X509_SIG_get0(info.get(), &algorithm, &digest);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    record.digest_algorithm = AlgorithmName(oid);
    record.digest_kind = KindOf(OBJ_obj2nid(oid));
    record.signed_digest = ToLowerHex(ASN1_STRING_get0_data(digest), static_cast<size_t>(ASN1_STRING_length(digest)));
}

// Borrows the string's bytes without copying, so the view must not outlive `s`, and `s` must not
// be null.
std::string_view View(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}

// Whether `imprint` is the digest of `stamped` under `algorithm` (false when
// either is missing); nothing when the digest seam cannot compute that
// algorithm.
std::optional<bool> ImprintMatches(const ASN1_OBJECT* algorithm, const ASN1_STRING* imprint,
                                   const ASN1_STRING* stamped) {
    const std::optional<DigestKind> kind = KindOf(OBJ_obj2nid(algorithm));
    // Tested before the missing parts, so an algorithm that cannot be computed gives no verdict
    // even when the imprint is absent too.
    if (!kind) return std::nullopt;
    if (!imprint || !stamped) return false;
    Digest digest(*kind);
    digest.Update(View(stamped));
    // The lengths take part in the comparison: a 20-byte imprint declared as SHA-256 is 40 hex
    // characters against 64 and does not match.
    return digest.HexDigest() == ToLowerHex(ASN1_STRING_get0_data(imprint), static_cast<size_t>(ASN1_STRING_length(imprint)));
}

// Looks up the signer's certificate by issuer and serial. The certificate found still belongs to
// the stack and is not freed here; a null stack simply finds nothing.
std::string SubjectOf(STACK_OF(X509)* certificates, const PKCS7_SIGNER_INFO* signer) {
    if (!signer || !signer->issuer_and_serial) return "";
    X509* certificate = X509_find_by_issuer_and_serial(certificates, signer->issuer_and_serial->issuer,
                                                       signer->issuer_and_serial->serial);
    return certificate ? NameText(X509_get_subject_name(certificate)) : std::string();
}

// Looks at signed attributes only, so a signingTime among the unsigned ones is not reported.
std::optional<std::string> AttributeTime(const PKCS7_SIGNER_INFO* signer) {
    const ASN1_TYPE* time = PKCS7_get_signed_attribute(signer, NID_pkcs9_signingTime);
    if (!time || (time->type != V_ASN1_UTCTIME && time->type != V_ASN1_GENERALIZEDTIME)) return std::nullopt;
    // Both accepted types are ASN1_STRING structures behind the same union, so reading through
    // `utctime` also serves a GeneralizedTime; TimeText tells them apart by the string's own type.
    std::string text = TimeText(time->value.utctime);
    if (text.empty()) return std::nullopt;
    return text;
}

// An RFC 3161 token: a SignedData whose content is a TSTInfo.
CountersignatureRecord ReadRfc3161(const ASN1_STRING* blob, const ASN1_STRING* stamped) {
    CountersignatureRecord record;
    record.kind = CountersignatureKind::kRfc3161;
    // The d2i decoders advance the pointer they are given, so they get a copy and the blob's own
    // pointer stays at its start.
    const unsigned char* at = blob->data;
    std::unique_ptr<PKCS7, Pkcs7Deleter> token(d2i_PKCS7(nullptr, &at, blob->length));
    if (!token || !PKCS7_type_is_signed(token.get()) || !token->d.sign) {
        record.failure = "The time-stamp token is not a PKCS#7 SignedData structure";
        return record;
    }
    // Decodes the token's content into a new object, which `info` owns. The imprint, algorithm and
    // time read below are borrowed from it.
    std::unique_ptr<TS_TST_INFO, TstInfoDeleter> info(PKCS7_to_TS_TST_INFO(token.get()));
    if (!info) {
        record.failure = "The time-stamp token holds no readable TSTInfo";
        return record;
    }
    std::string time = TimeText(TS_TST_INFO_get_time(info.get()));
    if (!time.empty()) record.time = std::move(time);
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token.get());
    // The count is -1 for a null stack, so this test covers a missing signer list as well as an
    // empty one. The first signer is looked up among the token's own certificates, unlike in
    // ReadLegacy.
    if (sk_PKCS7_SIGNER_INFO_num(signers) > 0)
        record.tsa_subject = SubjectOf(token->d.sign->cert, sk_PKCS7_SIGNER_INFO_value(signers, 0));
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
    record.digest_algorithm = AlgorithmName(oid);
    // `stamped` is the outer signer's signature value, so a match ties the token to that signature
    // and not to the file's digest.
    record.imprint_matches = ImprintMatches(oid, TS_MSG_IMPRINT_get_msg(imprint), stamped);
    return record;
}

// A legacy countersignature: a SignerInfo whose messageDigest attribute is
// the imprint; its certificate travels with the outer signature's.
CountersignatureRecord ReadLegacy(const ASN1_STRING* blob, const ASN1_STRING* stamped, STACK_OF(X509)* certificates) {
    CountersignatureRecord record;
    record.kind = CountersignatureKind::kAuthenticode;
    const unsigned char* at = blob->data;
    std::unique_ptr<PKCS7_SIGNER_INFO, SignerInfoDeleter> signer(d2i_PKCS7_SIGNER_INFO(nullptr, &at, blob->length));
    // digest_alg is dereferenced below, so a SignerInfo without it is refused here.
    if (!signer || !signer->digest_alg) {
        record.failure = "The countersignature is not a PKCS#7 SignerInfo";
        return record;
    }
    record.time = AttributeTime(signer.get());
    record.tsa_subject = SubjectOf(certificates, signer.get());
    record.digest_algorithm = AlgorithmName(signer->digest_alg->algorithm);
    const ASN1_TYPE* digest = PKCS7_get_signed_attribute(signer.get(), NID_pkcs9_messageDigest);
    // A messageDigest that is missing or not an octet string is passed as null, which
    // ImprintMatches reports as false if it can compute the algorithm.
    record.imprint_matches = ImprintMatches(
        signer->digest_alg->algorithm, digest && digest->type == V_ASN1_OCTET_STRING ? digest->value.octet_string : nullptr,
        stamped);
    return record;
}

// Adds one record for each value of each matching attribute, in stored order. A value that cannot
// be read still gets a record with its failure text, so one bad countersignature neither vanishes
// nor stops the rest.
void ReadCountersignatures(const PKCS7_SIGNER_INFO* signer, STACK_OF(X509)* certificates, SignatureRecord& record) {
    const STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
    // A signer without unsigned attributes has a null stack, whose count is -1, so the loop does
    // not run.
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attribute);
        const bool rfc3161 = OidText(type) == kRfc3161TimestampOid;
        if (!rfc3161 && OBJ_obj2nid(type) != NID_pkcs9_countersignature) continue;
        for (int k = 0; k < X509_ATTRIBUTE_count(attribute); ++k) {
            const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, k);
            if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) {
                CountersignatureRecord unreadable;
                unreadable.kind = rfc3161 ? CountersignatureKind::kRfc3161 : CountersignatureKind::kAuthenticode;
                unreadable.failure = "The countersignature attribute's value is not a sequence";
                record.countersignatures.push_back(std::move(unreadable));
                continue;
            }
            record.countersignatures.push_back(rfc3161 ? ReadRfc3161(value->value.sequence, signer->enc_digest)
                                                       : ReadLegacy(value->value.sequence, signer->enc_digest, certificates));
        }
    }
}

// Declared ahead because the reading is recursive: ParseAt calls ReadSignature, which calls
// ReadNested, which calls ParseAt for each inner blob.
SignatureParse ParseAt(std::string_view der, int level);

// Each nested blob goes through ParseAt, which keeps a failure in that blob's own SignatureParse,
// so the outer record survives it. Values that are not sequences are skipped without a record,
// unlike in ReadCountersignatures.
void ReadNested(const PKCS7_SIGNER_INFO* signer, SignatureRecord& record, int level) {
    const STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        if (OidText(X509_ATTRIBUTE_get0_object(attribute)) != kSpcNestedSignatureOid) continue;
        for (int k = 0; k < X509_ATTRIBUTE_count(attribute); ++k) {
            const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, k);
            if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) continue;
            const ASN1_STRING* blob = value->value.sequence;
            // The view points into the outer PKCS7 object, which ReadSignature keeps alive until
            // the recursion returns.
            record.nested.push_back(ParseAt(
                std::string_view(reinterpret_cast<const char*>(blob->data), static_cast<size_t>(blob->length)),
                level + 1));
        }
    }
}

// Throws Unreadable when the structure, the indirect data or the signer is missing, and everything
// gathered so far is then dropped. Missing names, times or a matching certificate only leave their
// fields empty.
SignatureRecord ReadSignature(std::string_view der, int level) {
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PKCS7 stops at the end of the structure, so padding after it in `der` does not cause a
    // failure.
    std::unique_ptr<PKCS7, Pkcs7Deleter> p7(d2i_PKCS7(nullptr, &at, static_cast<long>(der.size())));
    if (!p7) throw Unreadable{"The certificate data is not a PKCS#7 structure"};
    // `d.sign` is a union member that is valid only for SignedData, so the type test has to come
    // first.
    if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign) throw Unreadable{"The PKCS#7 structure is not SignedData"};
    SignatureRecord record;
    ReadIndirectData(p7->d.sign->contents, record);

    STACK_OF(X509)* certificates = p7->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certificates); ++i)
        record.certificates.push_back(ReadCertificate(sk_X509_value(certificates, i)));

    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (sk_PKCS7_SIGNER_INFO_num(signers) < 1) throw Unreadable{"The SignedData has no signer"};
    // Only the first signer is read; the signing time, countersignatures and nested signatures all
    // come from its attributes.
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    if (signer->issuer_and_serial) {
        X509_NAME* issuer = signer->issuer_and_serial->issuer;
        ASN1_INTEGER* serial = signer->issuer_and_serial->serial;
        record.signer_issuer = NameText(issuer);
        record.signer_serial = SerialText(serial);
        if (X509* certificate = X509_find_by_issuer_and_serial(certificates, issuer, serial))
            record.signer_subject = NameText(X509_get_subject_name(certificate));
    }
    record.signing_time = AttributeTime(signer);
    ReadCountersignatures(signer, certificates, record);
    // With a limit of 4, levels 1 to 3 read their nested signatures, while level 4 leaves `nested`
    // empty without a failure text.
    if (level < kMaxSignatureNesting) ReadNested(signer, record, level);
    return record;
}

// Turns the exception into a result: either `signature` is set or `failure` holds a text. Only
// Unreadable is caught, so other exceptions, such as a failed allocation, pass through.
SignatureParse ParseAt(std::string_view der, int level) {
    SignatureParse parse;
    try {
        parse.signature = ReadSignature(der, level);
    } catch (const Unreadable& failure) {
        parse.failure = failure.text;
    }
    return parse;
}

}  // namespace

SignatureParse ParseAuthenticode(std::string_view der) { return ParseAt(der, 1); }

}  // namespace tarnwick::platform

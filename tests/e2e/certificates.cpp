// Certificates: a mingw-built DLL signed by osslsigncode with a key made by
// `openssl req`, checked against what osslsigncode and openssl report, and
// certificate tables built byte by byte (hostile ones included).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/command.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Serves both as the -subj argument for openssl and as the expected text in the replies, so it has
// to stay in this slash-separated form.
constexpr char kSubject[] = "/CN=Tarnwick Test Signer/O=Tarnwick";
// Differs from the signer's name, so a reply that mixed up the signer and the time-stamping
// certificate would fail.
constexpr char kTsaSubject[] = "/CN=Tarnwick Test TSA/O=Tarnwick";
// Each name is used three ways: as osslsigncode's -h argument, as the name of the signed file, and
// as the digest_algorithm expected in the reply.
constexpr const char* kAlgorithms[] = {"md5", "sha1", "sha256", "sha384", "sha512"};

bool Succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The hexadecimal values osslsigncode verify prints after `label`, in order
// (one per signature, the primary first).
std::vector<std::string> Printed(const std::string& text, const std::string& label) {
    // The label must start in the first column. A line such as "Calculated message digest  : AB12"
    // gives "ab12": the text after the first colon, with the blanks skipped by the stream
    // extraction, in lower case like the digests in the server's replies.
    std::vector<std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(label, 0) != 0) continue;
        std::istringstream value(line.substr(line.find(':') + 1));
        std::string word;
        value >> word;
        values.push_back(Lower(word));
    }
    return values;
}

// The text after `label` (its colon included) and a blank on the first line
// that starts with it after blanks.
std::string PrintedText(const std::string& text, const std::string& label) {
    // Unlike Printed, this accepts indented lines and keeps the whole rest of the line, blanks
    // included. The added 1 skips the blank after the label, so "  Issuer: /CN=X" with the label
    // "Issuer:" gives "/CN=X".
    for (const std::string& line : Lines(text)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, label.size(), label) == 0)
            return line.substr(start + label.size() + 1);
    }
    return "<missing>";
}

// osslsigncode's "Dec 17 22:16:39 2026 GMT" as "2026-12-17T22:16:39Z".
std::string IsoTime(const std::string& printed) {
    // Both forms are in UTC, so the fields are rearranged without a time zone conversion. Text
    // that does not parse comes back in a marker, so the failed comparison shows what was printed.
    std::tm parts{};
    if (!strptime(printed.c_str(), "%b %d %H:%M:%S %Y GMT", &parts)) return "<unreadable " + printed + ">";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A parsed reply, freed at the end of the test.
struct Reply {
    // Owned by this object. The pointers that At returns lead into this tree, so the Reply has to
    // stay in scope as long as they are used.
    cJSON* json = nullptr;
    int status = 0;
    explicit Reply(const HttpResponse& r) : json(cJSON_Parse(r.body.c_str())), status(r.status) {}
    ~Reply() { cJSON_Delete(json); }
    // A copy would free the same tree twice.
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
};

// The member at a path of keys and array indexes ("entries", "0", ...).
const cJSON* At(const cJSON* item, const std::vector<std::string>& path) {
    // A missing step turns the item into null, and the cJSON getters pass null on, so a wrong path
    // ends in null instead of a crash. Steps into an array must be decimal digits, since std::stoi
    // throws on other text.
    for (const std::string& step : path) {
        if (cJSON_IsArray(item)) item = cJSON_GetArrayItem(item, std::stoi(step));
        else item = cJSON_GetObjectItemCaseSensitive(item, step.c_str());
    }
    return item;
}

// The marker keeps an absent member apart from one that is present but empty, a difference the
// uncomputed-algorithm test relies on.
std::string Text(const cJSON* item) { return cJSON_IsString(item) ? item->valuestring : "<missing>"; }

// The returned object is built directly in the caller's variable, which is why this works although
// Reply cannot be copied.
Reply CertificatesOf(const std::string& path) {
    OpenOnShared(path);
    return Reply(Call("Certificates"));
}

uint32_t ReadU32(const std::string& bytes, size_t at) {
    // Little-endian: the highest byte is taken first and shifted up, so 78 56 34 12 gives
    // 0x12345678. The cast keeps bytes from 0x80 up from being sign-extended. The caller makes
    // sure that four bytes exist at `at`.
    uint32_t value = 0;
    for (int k = 3; k >= 0; --k) value = value << 8 | static_cast<uint8_t>(bytes[at + k]);
    return value;
}

std::string ReadFile(const std::string& path) {
    // A file that does not exist reads as an empty string, which the wait for the time-stamping
    // server's port uses as "not yet".
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the signed files once for the whole suite, since making keys and signatures is slow.
// Tests that alter a file write the result under a new name, so the shared files stay intact for
// the others.
class SignedDll : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning early leaves `ready_` false, and SetUp then skips the tests with a message.
        if (!Succeeds("command -v x86_64-w64-mingw32-gcc") || !Succeeds("command -v osslsigncode") ||
            !Succeeds("command -v openssl"))
            return;
        const std::string d = TempDir();
        std::ofstream(d + "/signed.c") << "__declspec(dllexport) int get(int i) { return i * 3 + 1; }\n";
        // The steps run from left to right and stop at the first failure. The order matters:
        // signing needs the DLL and the key, and the nested signature is added to the file already
        // signed, so nested.dll holds a sha256 signature and a sha1 one.
        if (!Succeeds("x86_64-w64-mingw32-gcc -shared -o " + d + "/plain.dll " + d + "/signed.c") ||
            !Succeeds("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '" + std::string(kSubject) +
                      "' -keyout " + d + "/key.pem -out " + d + "/cert.pem") ||
            !Succeeds("osslsigncode sign -h sha256 -certs " + d + "/cert.pem -key " + d + "/key.pem -in " + d +
                      "/plain.dll -out " + d + "/signed.dll") ||
            !Succeeds("osslsigncode sign -nest -h sha1 -certs " + d + "/cert.pem -key " + d + "/key.pem -in " + d +
                      "/signed.dll -out " + d + "/nested.dll") ||
            !Succeeds("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '" + std::string(kTsaSubject) +
                      "' -addext 'extendedKeyUsage=critical,timeStamping' -keyout " + d + "/tsa_key.pem -out " + d +
                      "/tsa_cert.pem"))
            return;
        // One file per digest algorithm, each stamped by osslsigncode's own
        // RFC 3161 responder (the same request and reply as over HTTP).
        for (const char* algorithm : kAlgorithms)
            if (!Succeeds("osslsigncode sign -h " + std::string(algorithm) + " -certs " + d + "/cert.pem -key " + d +
                          "/key.pem -TSA-certs " + d + "/tsa_cert.pem -TSA-key " + d + "/tsa_key.pem -in " + d +
                          "/plain.dll -out " + d + "/" + algorithm + ".dll"))
                return;
        // Reached only after the files for all algorithms exist, so the tests never run on a
        // partial set.
        ready_ = true;
    }
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests need no check of
        // their own.
        if (!ready_) GTEST_SKIP() << "mingw-w64, osslsigncode or openssl missing";
        ONLY_ON_SERVER_PLATFORM(kLinux, "the Windows build does not decode signatures");
    }
    static std::string Dir() { return TempDir(); }
    static inline bool ready_ = false;
};

TEST_F(SignedDll, DigestSignerAndCertificateMatchOsslsigncodeAndOpenssl) {
    const std::string d = Dir();
    // Just the printed text is used, not the exit status: the certificate is self-signed, and the
    // digest lines are what the test needs.
    const std::string verify = RunCommand("osslsigncode verify -in " + d + "/signed.dll 2>/dev/null").output;
    const std::vector<std::string> calculated = Printed(verify, "Calculated message digest");
    ASSERT_EQ(calculated.size(), 1u) << verify;
    // openssl prints a name, an equals sign and colon-separated hexadecimal pairs. The text after
    // the sign is kept and the colons and the line end are removed, which leaves the plain form of
    // the thumbprint.
    std::string fingerprint = RunCommand("openssl x509 -noout -fingerprint -sha1 -in " + d + "/cert.pem").output;
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint.erase(std::remove_if(fingerprint.begin(), fingerprint.end(), [](char c) { return c == ':' || c == '\n'; }),
                      fingerprint.end());
    std::string serial = RunCommand("openssl x509 -noout -serial -in " + d + "/cert.pem").output;
    serial = serial.substr(serial.find('=') + 1);
    serial.erase(serial.find('\n'));

    Reply r = CertificatesOf(d + "/signed.dll");
    ASSERT_EQ(r.status, 200);
    const cJSON* info = At(r.json, {"result", "certificates_info"});
    EXPECT_EQ(cJSON_GetNumberValue(At(info, {"entry_count"})), 1);
    EXPECT_EQ(Text(At(info, {"entries", "0", "certificate_type_desc"})),
              "WIN_CERT_TYPE_PKCS_SIGNED_DATA (a PKCS#7 SignedData structure, Authenticode)");
    const cJSON* signature = At(info, {"entries", "0", "signature"});
    EXPECT_EQ(Text(At(signature, {"digest_algorithm"})), "sha256");
    // osslsigncode's own calculation is the reference for both digests: the one the server
    // computes from the file and the one stored in the signature.
    EXPECT_EQ(Text(At(signature, {"computed_digest"})), calculated[0]);
    EXPECT_EQ(Text(At(signature, {"signed_digest"})), calculated[0]);
    EXPECT_TRUE(cJSON_IsTrue(At(signature, {"digest_matches"})));
    EXPECT_EQ(Text(At(signature, {"signer", "subject"})), kSubject);
    // The certificate is self-signed, so issuer and subject are the same name.
    EXPECT_EQ(Text(At(signature, {"signer", "issuer"})), kSubject);
    EXPECT_EQ(Text(At(signature, {"signer", "serial"})), Lower(serial));
    EXPECT_NE(Text(At(signature, {"signing_time"})), "<missing>");
    EXPECT_EQ(Text(At(signature, {"certificates", "0", "sha1_thumbprint"})), Lower(fingerprint));
    EXPECT_EQ(Text(At(signature, {"certificates", "0", "subject"})), kSubject);
    EXPECT_EQ(cJSON_GetNumberValue(At(signature, {"nested_signature_count"})), 0);
}

TEST_F(SignedDll, NestedSignatureIsCheckedWithItsOwnAlgorithm) {
    const std::string d = Dir();
    const std::vector<std::string> calculated =
        Printed(RunCommand("osslsigncode verify -in " + d + "/nested.dll 2>/dev/null").output, "Calculated message digest");
    // One digest per signature with the primary first, so index 0 belongs to the outer sha256
    // signature and index 1 to the nested sha1 one.
    ASSERT_EQ(calculated.size(), 2u);
    Reply r = CertificatesOf(d + "/nested.dll");
    ASSERT_EQ(r.status, 200);
    const cJSON* outer = At(r.json, {"result", "certificates_info", "entries", "0", "signature"});
    EXPECT_EQ(Text(At(outer, {"computed_digest"})), calculated[0]);
    EXPECT_TRUE(cJSON_IsTrue(At(outer, {"digest_matches"})));
    ASSERT_EQ(cJSON_GetNumberValue(At(outer, {"nested_signature_count"})), 1);
    const cJSON* inner = At(outer, {"nested_signatures", "0", "signature"});
    // Both signatures cover the same file, so a server that reused the outer algorithm would fail
    // here and on the digest that follows.
    EXPECT_EQ(Text(At(inner, {"digest_algorithm"})), "sha1");
    EXPECT_EQ(Text(At(inner, {"computed_digest"})), calculated[1]);
    EXPECT_TRUE(cJSON_IsTrue(At(inner, {"digest_matches"})));
    EXPECT_EQ(Text(At(inner, {"signer", "subject"})), kSubject);
}

TEST_F(SignedDll, OneChangedCodeByteBreaksTheMatch) {
    const std::string d = Dir();
    std::string bytes = ReadFile(d + "/signed.dll");
    // The DOS header holds the file offset of the PE signature at 0x3C.
    const uint32_t nt = ReadU32(bytes, 0x3C);
    // The optional header starts 24 bytes in, after the 4-byte signature and the 20-byte file
    // header. Its size is the 16-bit field at nt + 20, and adding it leads to the section table.
    const uint32_t table = nt + 24 + (static_cast<uint8_t>(bytes[nt + 20]) | static_cast<uint8_t>(bytes[nt + 21]) << 8);
    const uint32_t code = ReadU32(bytes, table + 20);  // first section's PointerToRawData
    // One flipped bit in section data, which the Authenticode digest covers. The length and the
    // headers stay the same, so the signature is still found and decoded.
    bytes[code] = static_cast<char>(bytes[code] ^ 0x01);
    const std::string changed = d + "/changed.dll";
    std::ofstream(changed, std::ios::binary) << bytes;
    const std::vector<std::string> calculated =
        Printed(RunCommand("osslsigncode verify -in " + changed + " 2>/dev/null").output, "Calculated message digest");
    ASSERT_EQ(calculated.size(), 1u);

    Reply r = CertificatesOf(changed);
    ASSERT_EQ(r.status, 200);
    const cJSON* signature = At(r.json, {"result", "certificates_info", "entries", "0", "signature"});
    // The computed digest follows the changed file, while the signed one is still that of the old
    // content.
    EXPECT_EQ(Text(At(signature, {"computed_digest"})), calculated[0]);
    EXPECT_NE(Text(At(signature, {"signed_digest"})), calculated[0]);
    EXPECT_TRUE(cJSON_IsFalse(At(signature, {"digest_matches"})));
}

TEST_F(SignedDll, EveryAuthenticodeDigestAlgorithmIsComputed) {
    const std::string d = Dir();
    for (const char* algorithm : kAlgorithms) {
        SCOPED_TRACE(algorithm);
        const std::string path = d + "/" + algorithm + ".dll";
        const std::vector<std::string> calculated =
            Printed(RunCommand("osslsigncode verify -in " + path + " 2>/dev/null").output, "Calculated message digest");
        ASSERT_EQ(calculated.size(), 1u);
        Reply r = CertificatesOf(path);
        ASSERT_EQ(r.status, 200);
        const cJSON* signature = At(r.json, {"result", "certificates_info", "entries", "0", "signature"});
        EXPECT_EQ(Text(At(signature, {"digest_algorithm"})), algorithm);
        EXPECT_EQ(Text(At(signature, {"computed_digest"})), calculated[0]);
        EXPECT_EQ(Text(At(signature, {"signed_digest"})), calculated[0]);
        EXPECT_TRUE(cJSON_IsTrue(At(signature, {"digest_matches"})));
        // The reason member is left out when the digest was computed; the test for an uncomputed
        // algorithm covers the opposite case.
        EXPECT_EQ(At(signature, {"computed_digest_reason"}), nullptr);
    }
}

TEST_F(SignedDll, Rfc3161CountersignatureMatchesOsslsigncode) {
    const std::string d = Dir();
    for (const char* algorithm : kAlgorithms) {
        SCOPED_TRACE(algorithm);
        const std::string path = d + "/" + algorithm + ".dll";
        const std::string verify = RunCommand("osslsigncode verify -in " + path + " 2>/dev/null").output;
        Reply r = CertificatesOf(path);
        ASSERT_EQ(r.status, 200);
        const cJSON* signature = At(r.json, {"result", "certificates_info", "entries", "0", "signature"});
        ASSERT_EQ(cJSON_GetNumberValue(At(signature, {"countersignature_count"})), 1);
        const cJSON* stamp = At(signature, {"countersignatures", "0"});
        EXPECT_EQ(Text(At(stamp, {"kind"})), "rfc3161");
        // Both times are derived from the same stamp, so they must agree to the second.
        EXPECT_EQ(Text(At(stamp, {"time"})), IsoTime(PrintedText(verify, "Timestamp time:")));
        EXPECT_EQ(Text(At(stamp, {"tsa_subject"})), kTsaSubject);
        EXPECT_EQ(Text(At(stamp, {"tsa_subject"})), PrintedText(verify, "Issuer:"));  // self-signed
        EXPECT_EQ(Text(At(stamp, {"digest_algorithm"})), PrintedText(verify, "Hash Algorithm:"));
        EXPECT_TRUE(cJSON_IsTrue(At(stamp, {"imprint_matches"})));
    }
    // The counter-check: this file was signed without a time-stamping authority, so a count of 1
    // here would mean the server reports stamps that are not there.
    Reply unstamped = CertificatesOf(d + "/signed.dll");
    EXPECT_EQ(cJSON_GetNumberValue(
                  At(unstamped.json, {"result", "certificates_info", "entries", "0", "signature", "countersignature_count"})),
              0);
}

// A legacy Authenticode time-stamping server for one request: it reads the
// signature value from the base64 TimeStampRequest osslsigncode posts and
// answers with `openssl cms -sign` over it (a SignedData whose SignerInfo,
// with signingTime and messageDigest, becomes the countersignature).
constexpr char kLegacyTsa[] = R"(
import base64, http.server, subprocess, sys
def tlv(data, at):
    tag, length, at = data[at], data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(data[at:at + count], "big"), at + count
    return tag, data[at:at + length], at + length
def children(value):
    items, at = [], 0
    while at < len(value):
        tag, inner, at = tlv(value, at)
        items.append((tag, inner))
    return items
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        request = base64.b64decode(self.rfile.read(int(self.headers["Content-Length"])))
        content = children(tlv(request, 0)[1])[-1][1]           # ContentInfo
        explicit = children(content)[1][1]                        # [0] EXPLICIT
        stamped = children(explicit)[0][1]                        # OCTET STRING: the signature value
        open(sys.argv[2] + "/stamped.bin", "wb").write(stamped)
        reply = subprocess.run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-nosmimecap", "-md", "sha256",
                                "-in", sys.argv[2] + "/stamped.bin", "-signer", sys.argv[2] + "/tsa_cert.pem",
                                "-inkey", sys.argv[2] + "/tsa_key.pem", "-outform", "DER"], capture_output=True).stdout
        body = base64.b64encode(reply)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.handle_request()
)";

TEST_F(SignedDll, LegacyCountersignatureMatchesOsslsigncode) {
    const std::string d = Dir();
    std::ofstream(d + "/legacy_tsa.py") << kLegacyTsa;
    // A port file left by an earlier run would end the wait below at once with a port nobody
    // listens on.
    std::remove((d + "/tsa_port").c_str());
    // The trailing & puts the server in the background, so the status 0 says just that the shell
    // started it. Whether it listens is learned from the port file.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + d + "/legacy_tsa.py " + d + "/tsa_port " + d + " >/dev/null 2>&1 &").c_str()), 0);
    std::string port;
    // Waits at most 100 times 50 ms, or 5 seconds. The script writes its port after the socket is
    // bound and listening, so a connection made once the port is known is not refused.
    for (int wait = 0; wait < 100 && port.empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port = ReadFile(d + "/tsa_port");
    }
    ASSERT_FALSE(port.empty());
    // -t asks for the legacy kind of time stamp. The script answers one request and then exits, so
    // this signing step cannot be repeated without starting it again.
    ASSERT_TRUE(Succeeds("osslsigncode sign -h sha256 -certs " + d + "/cert.pem -key " + d + "/key.pem -t http://127.0.0.1:" +
                         port + " -in " + d + "/plain.dll -out " + d + "/legacy.dll"));
    const std::string verify = RunCommand("osslsigncode verify -in " + d + "/legacy.dll 2>/dev/null").output;
    Reply r = CertificatesOf(d + "/legacy.dll");
    ASSERT_EQ(r.status, 200);
    const cJSON* signature = At(r.json, {"result", "certificates_info", "entries", "0", "signature"});
    EXPECT_TRUE(cJSON_IsTrue(At(signature, {"digest_matches"})));
    ASSERT_EQ(cJSON_GetNumberValue(At(signature, {"countersignature_count"})), 1) << verify;
    const cJSON* stamp = At(signature, {"countersignatures", "0"});
    EXPECT_EQ(Text(At(stamp, {"kind"})), "authenticode");
    EXPECT_EQ(Text(At(stamp, {"time"})), IsoTime(PrintedText(verify, "Timestamp time:"))) << verify;
    EXPECT_EQ(Text(At(stamp, {"tsa_subject"})), kTsaSubject);
    EXPECT_EQ(Text(At(stamp, {"digest_algorithm"})), PrintedText(verify, "Hash Algorithm:"));
    EXPECT_TRUE(cJSON_IsTrue(At(stamp, {"imprint_matches"})));
}

// One bit of the signature value changed (the first 256-byte OCTET STRING of
// the blob: the signer's encryptedDigest, ahead of its unauthenticated
// attributes): the time-stamp no longer stamps this signature.
TEST_F(SignedDll, ChangedSignatureValueBreaksTheImprint) {
    const std::string d = Dir();
    std::string bytes = ReadFile(d + "/sha256.dll");
    // The inner read finds the PE header; 24 + 112 leads to the data directories of a 64-bit
    // optional header, and 4 * 8 to the certificate slot, whose first field is a file offset. The
    // search starts there so that equal bytes in code cannot match. The pattern is an OCTET STRING
    // tag with length 0x0100 = 256, the size of an RSA-2048 signature.
    const size_t value = bytes.find(std::string("\x04\x82\x01\x00", 4), ReadU32(bytes, ReadU32(bytes, 0x3C) + 24 + 112 + 4 * 8));
    ASSERT_NE(value, std::string::npos);
    // Skips the 4 bytes of tag and length and changes a byte inside the value, so the structure
    // still parses.
    bytes[value + 4 + 100] = static_cast<char>(bytes[value + 4 + 100] ^ 0x01);
    const std::string changed = d + "/stamp_broken.dll";
    std::ofstream(changed, std::ios::binary) << bytes;
    Reply r = CertificatesOf(changed);
    ASSERT_EQ(r.status, 200);
    const cJSON* signature = At(r.json, {"result", "certificates_info", "entries", "0", "signature"});
    // The certificate table is not part of the hashed data, so the file's digest still matches and
    // the damage shows only in the stamp's imprint.
    EXPECT_TRUE(cJSON_IsTrue(At(signature, {"digest_matches"})));
    EXPECT_TRUE(cJSON_IsFalse(At(signature, {"countersignatures", "0", "imprint_matches"})));
}

// The signed digest's algorithm identifier changed from SHA-256 to SHA3-256
// (its last arc, 1 to 8): a digest the server does not compute neither
// confirms nor refutes the signature.
TEST_F(SignedDll, UncomputedAlgorithmLeavesTheMatchOpen) {
    const std::string d = Dir();
    std::string bytes = ReadFile(d + "/sha256.dll");
    // Tag, length 9 and the nine bytes of the identifier. It contains no zero byte, so the plain
    // literal gives the full string.
    const std::string sha256_oid = "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01";
    const size_t in_digest_algorithms = bytes.find(sha256_oid);
    ASSERT_NE(in_digest_algorithms, std::string::npos);
    // The first occurrence lies in the list of digest algorithms; searching from one byte further
    // finds the next one, which goes with the signed file digest.
    const size_t in_digest_info = bytes.find(sha256_oid, in_digest_algorithms + 1);  // SpcIndirectDataContent's
    ASSERT_NE(in_digest_info, std::string::npos);
    // Replaces one byte by another, so the lengths of the enclosing structures remain right and
    // the table still decodes.
    bytes[in_digest_info + sha256_oid.size() - 1] = '\x08';
    const std::string changed = d + "/sha3.dll";
    std::ofstream(changed, std::ios::binary) << bytes;

    Reply r = CertificatesOf(changed);
    ASSERT_EQ(r.status, 200);
    const cJSON* signature = At(r.json, {"result", "certificates_info", "entries", "0", "signature"});
    EXPECT_EQ(Text(At(signature, {"digest_algorithm"})), "sha3-256");
    EXPECT_EQ(Text(At(signature, {"computed_digest"})), "");
    EXPECT_EQ(Text(At(signature, {"computed_digest_reason"})), "The digest algorithm is not one this server computes");
    // Null and not false: false would claim a mismatch that nobody established.
    EXPECT_TRUE(cJSON_IsNull(At(signature, {"digest_matches"})));
    OpenOnShared(changed);
    // The open result must not be taken for a mismatch by the anomaly check either.
    EXPECT_EQ(Call("Anomalies").body.find("certificate_digest_mismatch"), std::string::npos);
}

// A table at 0x400 behind a one-section image; `entries` are its bytes.
PeBuilder WithTable(const Bytes& entries, uint32_t declared_size) {
    // The section's raw data ends at 0x400, where the table begins. `declared_size` goes into the
    // directory slot independently of the real number of bytes, so a test can let the two
    // disagree.
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x200, 0x200, 0x60000020);
    pe.SetDirectory(kDirSecurity, 0x400, declared_size);
    pe.Patch(0x400, entries);
    // Ends the file right behind the entries, so a declared size that is too large runs past the
    // end of the file instead of into padding.
    pe.file_size = 0x400 + static_cast<int64_t>(entries.size());
    return pe;
}

Bytes Entry(uint32_t length, uint16_t revision, uint16_t type, const Bytes& body) {
    // `length` is written as given and not derived from the body, so entries can claim too little
    // or too much. The header takes 4 + 2 + 2 = 8 bytes, and a truthful length is 8 plus the size
    // of the body.
    Bytes bytes = LittleEndian(length, 4);
    for (const Bytes& part : {LittleEndian(revision, 2), LittleEndian(type, 2), body})
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(CertificateTable, BuiltTablesAndHostileOnes) {
    const Bytes x509 = Entry(12, 0x0200, 0x0001, {1, 2, 3, 4});  // 12 bytes, padded to 16 below
    const Bytes garbage_pkcs = Entry(16, 0x0200, 0x0002, Bytes(8, 0xEE));
    // Entries start on 8-byte boundaries, so the 12-byte entry is followed by 4 bytes of padding
    // and the second one begins at 0x400 + 0x10 = 0x410. The total is 12 + 4 + 16 = 32 bytes, the
    // size declared in the first case.
    const Bytes two = Concat({x509, Bytes(4, 0), garbage_pkcs});
    PeBuilder undeclared = WithTable(two, 32);
    // With 4 slots declared, the valid indexes are 0 to 3. The certificate slot has index 4, so
    // what it holds must be ignored.
    undeclared.optional.NumberOfRvaAndSizes = 4;  // slot 4 not declared
    // A length of 4 is less than the header itself. A reader that advanced by it would land inside
    // the same entry.
    PeBuilder short_entry = WithTable(Entry(4, 0x0200, 0x0001, {}), 8);
    // Claims 64 bytes in a table of 16. The header is still complete, so the revision can be
    // reported beside the reason for stopping.
    PeBuilder past_table = WithTable(Entry(64, 0x0100, 0x0001, Bytes(8, 0)), 16);

    struct Case {
        const char* name;
        PeBuilder pe;
        std::vector<std::pair<std::vector<std::string>, std::string>> expected;
    } cases[] = {
        {"two entries, the second not PKCS#7",
         WithTable(two, 32),
         {{{"entry_count"}, "2"},
          {{"entries", "0", "entry_foa_hex"}, "0x00000400"},
          {{"entries", "0", "certificate_type_desc"}, "WIN_CERT_TYPE_X509 (an X.509 certificate)"},
          {{"entries", "1", "entry_foa_hex"}, "0x00000410"},
          {{"entries", "1", "signature_reason"},
           TargetPlatform() == ServerPlatform::kWindows ? "Signature decoding is not available in the Windows build"
                                                         : "The certificate data is not a PKCS#7 structure"}}},
        {"slot beyond NumberOfRvaAndSizes", undeclared, {{{"entry_count"}, "0"}}},
        {"entry shorter than its header",
         short_entry,
         {{{"entry_count"}, "1"}, {{"entries_reason"}, "A certificate entry is shorter than its 8-byte header"}}},
        {"entry past the table",
         past_table,
         {{{"entries_reason"}, "A certificate entry runs past the end of the certificate table"},
          {{"entries", "0", "revision_desc"}, "WIN_CERT_REVISION_1_0 (legacy version 1 certificate)"}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = CertificatesOf(WriteTempFile(c.pe.Build()));
        ASSERT_EQ(r.status, 200);
        const cJSON* info = At(r.json, {"result", "certificates_info"});
        for (const auto& [path, value] : c.expected) {
            const cJSON* item = At(info, path);
            // Numbers are turned into decimal text, so one table of strings can hold expectations
            // for both kinds of member.
            EXPECT_EQ(cJSON_IsNumber(item) ? std::to_string(static_cast<int64_t>(item->valuedouble)) : Text(item),
                      value);
        }
    }

    // 0x1000 = 4096 bytes are declared at 0x400, but the file ends at 1024 + 32 = 1056. Here the
    // whole call is answered with an error, whereas an entry that overruns its table still gives a
    // reply with entries.
    PeBuilder past_file = WithTable(two, 0x1000);  // the table's length runs past the end of the file
    OpenOnShared(WriteTempFile(past_file.Build()));
    EXPECT_EQ(WithoutTimestamp(Call("Certificates").body),
              Envelope("error", "{\"error\":\"Truncated PE structure: certificate table at file offset 0x00000400 "
                                "needs 4096 bytes, file size is 1056\"}"));
    EXPECT_EQ(Call("Certificates", {"extra"}).status, 400);
    Call("Close");
    EXPECT_EQ(WithoutTimestamp(Call("Certificates").body),
              Envelope("error", "{\"error\":\"PE file is not opened, please call open first\"}"));
}

}  // namespace

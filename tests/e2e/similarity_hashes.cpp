// SimilarityHashes against independent readings: the `ssdeep` command (on
// the whole file and on each header and section cut out by python3-pefile's
// reading), python3-tlsh (with the "T1" prefix) and `pehash -f json -a` for
// the headers' and sections' digests; on byte-built shapes,
// on the mingw-w64 programs the tests build, on the MSVC modules from npm and
// on Wine's DLLs.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>

#include "support/command.h"
#include "support/mingw_programs.h"
#include "support/npm_corpus.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// These texts must equal the server's wording exactly. The first two are also handed to the Python
// script as arguments inside single quotes, so they must not contain a single quote themselves.
constexpr const char* kPastEndText = "The range runs past the end of the file; not hashed";
constexpr const char* kNoRawDataText = "The section has no raw data in the file";
constexpr const char* kNoTlshText = "TLSH is not available in this build";  // the Windows build

// Prints "<path in the reply>\t<JSON value>" lines for one file. pehash leaves
// out a section whose raw data runs past the end of the file: its list is
// lined up with the section table read by pefile.
constexpr char kReadingsScript[] = R"PY(
import hashlib, json, os, subprocess, sys, tempfile
import pefile, tlsh

path, past_end, no_raw_data = sys.argv[1:4]
data = open(path, "rb").read()
p = "similarity_info."
lines = []

def put(key, value):
    lines.append(p + key + "\t" + json.dumps(value))

def ssdeep_of(pieces):
    """The ssdeep command's digest of each piece, by name, in one run."""
    with tempfile.TemporaryDirectory() as folder:
        names = []
        for name, piece in pieces:
            names.append(os.path.join(folder, name))
            open(names[-1], "wb").write(piece)
        out = subprocess.run(["ssdeep", "-s", "-b"] + names, capture_output=True, text=True, check=True).stdout
    return {line.rsplit(",", 1)[1].strip('"'): line.rsplit(",", 1)[0] for line in out.splitlines()[1:]}

def pehash_agrees(theirs, ours):
    """pehash carries an older copy of the ssdeep code, which computes a part that reaches its full length
    (64 and 32 characters) differently in the last character (and may stop one short): the parts agree
    exactly below that length and in their first 63 and 31 characters otherwise."""
    (size, first, second), (our_size, our_first, our_second) = theirs.split(":"), ours.split(":")
    return size == our_size and all(
        part == our_part if len(our_part) < full else part[:full] == our_part[:full] and len(part) >= full
        for part, our_part, full in ((first, our_first, 63), (second, our_second, 31)))

def pehash_of(path):
    """pehash -f json -a, or None when it fails on the file (pev 0.81 crashes on some import tables)."""
    run = subprocess.run(["pehash", "-f", "json", "-a", path], capture_output=True)
    return json.loads(run.stdout.decode("latin-1")) if run.returncode == 0 else None

pe = pefile.PE(data=data, fast_load=True)
offsets = [0, pe.FILE_HEADER.get_file_offset(), pe.OPTIONAL_HEADER.get_file_offset()]
sizes = [64, 20, 96 if pe.OPTIONAL_HEADER.Magic == 0x10B else 112]
pieces = [("file", data)] + [("h%d" % i, data[offsets[i]:offsets[i] + sizes[i]]) for i in range(3)]
pieces += [("s%d" % i, data[s.PointerToRawData:s.PointerToRawData + s.SizeOfRawData])
           for i, s in enumerate(pe.sections) if 0 < s.SizeOfRawData and s.PointerToRawData + s.SizeOfRawData <= len(data)]
ssdeep = ssdeep_of(pieces)
pehash = pehash_of(path)
if pehash is None:  # the same pieces' digests from hashlib, without pehash's ssdeep check
    def digests(piece):
        return {"md5": hashlib.md5(piece).hexdigest(), "sha1": hashlib.sha1(piece).hexdigest(),
                "sha256": hashlib.sha256(piece).hexdigest()}
    names = ["IMAGE_DOS_HEADER", "IMAGE_COFF_HEADER", "IMAGE_OPTIONAL_HEADER"]
    by_name = dict(pieces)
    pehash = {"headers": [dict(digests(by_name["h%d" % i]), header_name=names[i]) for i in range(3)],
              "sections": [digests(by_name["s%d" % i]) if "s%d" % i in by_name else {}
                           for i, s in enumerate(pe.sections) if s.PointerToRawData + s.SizeOfRawData <= len(data)]}

put("file_size_dec", len(data))
put("ssdeep", ssdeep["file"])
digest = tlsh.hash(data)
put("tlsh", "T1" + digest if digest else "")
put("header_count", len(pehash["headers"]))
for i, header in enumerate(pehash["headers"]):
    put("headers.%d.offset_dec" % i, offsets[i])
    put("headers.%d.size_dec" % i, sizes[i])
    put("headers.%d.ssdeep" % i, ssdeep["h%d" % i])
    assert pehash_agrees(header.get("ssdeep", ssdeep["h%d" % i]), ssdeep["h%d" % i]), header
    for key in ("header_name", "md5", "sha1", "sha256"):
        put("headers.%d.%s" % (i, key), header[key])
# pehash leaves out a section whose raw data runs past the end of the file:
# its list is lined up with the section table read by pefile.
listed = iter(pehash["sections"])
put("section_count", len(pe.sections))
for i, s in enumerate(pe.sections):
    q = "sections.%d." % i
    put(q + "raw_data_offset_foa_dec", s.PointerToRawData)
    put(q + "raw_data_size_dec", s.SizeOfRawData)
    if s.PointerToRawData + s.SizeOfRawData > len(data):
        put(q + "hash_reason", past_end)
        continue
    section = next(listed)
    # The name as pefile reads it: pehash runs an 8-character name on into the bytes after it.
    put(q + "section_name", s.Name.split(b"\0")[0].decode("latin-1"))
    for key in ("md5", "sha1", "sha256"):
        put(q + key, section.get(key, ""))
    if "md5" in section:
        put(q + "ssdeep", ssdeep["s%d" % i])
        assert pehash_agrees(section.get("ssdeep", ssdeep["s%d" % i]), ssdeep["s%d" % i]), section
    else:
        put(q + "ssdeep", "")
        put(q + "hash_reason", no_raw_data)
assert next(listed, None) is None, "pehash lists more sections than the table holds"
print("\n".join(lines))
)PY";

// The script is written to the temporary folder on the first call and its path is kept for the
// rest of the process, so later files reuse the same copy.
std::string Script() {
    static const std::string path = [] {
        const std::string file = TempDir() + "/similarity_readings.py";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before python3 can be started on the file.
        std::ofstream(file) << kReadingsScript;
        return file;
    }();
    return path;
}

// One process, started on first use, serves the tests that go through SimilarityOf. With --pe32 it
// has to open both the 64-bit and the 32-bit files of this suite.
ServerProcess& Server() {
    static ServerProcess server({"--pe32"});
    return server;
}

// Owns the parsed reply. Pointers returned by At lead into this tree and are valid only while the
// Reply lives; the unique_ptr makes it movable but not copyable.
struct Reply {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json{nullptr, &cJSON_Delete};
    int status = 0;
    // Paths are relative to "result" and step through objects and arrays with dots, as in
    // "similarity_info.headers.2.size_dec". Callers take a null pointer to mean that the value is
    // absent.
    const cJSON* At(const std::string& path) const {
        return FindPath(cJSON_GetObjectItemCaseSensitive(json.get(), "result"), path);
    }
    // A missing or non-string value becomes a marker instead of a null dereference, and a number
    // counts as non-string. The marker holds the path, so two absent values at different paths
    // never compare equal.
    std::string Text(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsString(item) ? item->valuestring : "<missing " + path + ">";
    }
};

// Opens the file in the default session and leaves it open; the next call's Open takes its place.
// The checks are EXPECT ones because gtest's ASSERT macros return without a value and cannot be
// used in a function that returns a Reply.
Reply SimilarityOf(const std::string& path) {
    Reply reply;
    const HttpResponse opened = Server().Call("Open", {path});
    EXPECT_EQ(opened.status, 200) << opened.body;
    const HttpResponse r = Server().Call("SimilarityHashes");
    // This is the status of SimilarityHashes, not of Open, so callers that need a usable reply
    // assert on it themselves.
    reply.status = r.status;
    reply.json.reset(cJSON_Parse(r.body.c_str()));
    EXPECT_NE(reply.json, nullptr) << r.body;
    return reply;
}

// Every value the independent readings give equals the reply's.
void ExpectReadingsMatch(const std::string& path, const std::string& label) {
    // Standard error is merged into the output so that a Python traceback shows up in the failure
    // message. It also means that a stray warning would be read as a reading and fail on the
    // missing tab below.
    const CommandResult readings = RunCommand("/usr/bin/python3 '" + Script() + "' '" + path + "' '" +
                                                  kPastEndText + "' '" + kNoRawDataText + "' 2>&1");
    ASSERT_EQ(readings.status, 0) << label << ": " << readings.output;
    const Reply reply = SimilarityOf(path);
    ASSERT_EQ(reply.status, 200) << label;
    // Only the Linux server is expected to give a TLSH digest. Elsewhere the reply must carry an
    // empty digest and the reason, while the remaining readings are still compared.
    const bool has_tlsh = TargetPlatform() == ServerPlatform::kLinux;
    if (!has_tlsh) EXPECT_EQ(reply.Text("similarity_info.tlsh_reason"), kNoTlshText) << label;
    int checked = 0;
    for (const std::string& line : Lines(readings.output)) {
        // json.dumps escapes tabs inside strings, so the first tab on a line is the separator
        // between path and value.
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string key = line.substr(0, tab);
        // The script computes a TLSH digest whatever the server's platform, so its value is
        // replaced by an empty JSON string when the server has none.
        const std::string expected = !has_tlsh && key == "similarity_info.tlsh" ? "\"\"" : line.substr(tab + 1);
        // Values are compared as JSON text, which checks the type as well: the number 64 and the
        // string "64" print differently.
        const cJSON* item = reply.At(key);
        // cJSON allocates the printed text. It is copied into a std::string for the comparison and
        // then released with cJSON_free; a missing item leaves the pointer null and shows as
        // "<missing>".
        char* printed = item ? cJSON_PrintUnformatted(item) : nullptr;
        EXPECT_EQ(printed ? std::string(printed) : "<missing>", expected) << label << " " << line;
        cJSON_free(printed);
        ++checked;
    }
    // Guards against a script that succeeds but prints next to nothing. Even a file without
    // sections gives 26 lines: five for the file and the two counts, and seven for each of three
    // headers.
    EXPECT_GT(checked, 20) << label;
}

// gtest accepts only letters, digits and underscores in parameter names, so "hello32.exe" becomes
// "hello32_exe". The cast is needed because isalnum is undefined for negative char values.
std::string TestName(std::string name) {
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// ---- Byte-built shapes ----------------------------------------------------------

// Bytes that TLSH digests: every value, in an order that is not a plain run.
Bytes VariedBytes(size_t count) {
    Bytes bytes;
    // The fixed seed makes the bytes, and so the digests, the same on each run.
    uint32_t state = 12345;
    for (size_t i = 0; i < count; ++i) {
        // A linear congruential step that relies on unsigned wraparound modulo 2^32. Bits 16 to 23
        // are taken because the low bits of such a generator repeat after short periods. The first
        // state is 3554416254, which gives the byte 0xDC.
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<uint8_t>(state >> 16));
    }
    return bytes;
}

// Four sections, one for each way a raw range can turn out: two hashed, one empty and one cut off.
// The tests address them by index, .bss as 1 and .cut as 3, so the order must stay.
PeBuilder SectionShapes() {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x800, 0x400, 0x800, 0x60000020);
    pe.AddSection(".bss", 0x2000, 0x100, 0, 0, 0xC0000080);             // no raw data
    pe.AddSection(".data", 0x3000, 0x200, 0xC00, 0x200, 0xC0000040);
    pe.AddSection(".cut", 0x4000, 0x1000, 0xE00, 0x1000, 0x40000040);   // runs 0xE00 bytes past the end
    // Fills 0x400 up to 0xE00, which is exactly the raw data of .text and .data.
    pe.Patch(0x400, VariedBytes(0xA00));
    // Fixes the end of the file at 0x1000. The raw range of .cut ends at 0xE00 + 0x1000 = 0x1E00,
    // so only its first 0x200 bytes exist.
    pe.file_size = 0x1000;
    return pe;
}

// Compares with the outside tools first, then checks directly what the script does not print: the
// message, and the empty ssdeep of a section that runs past the end.
TEST(SimilarityHashes, SectionShapesMatchPehashSsdeepAndTlsh) {
    const std::string path = WriteTempFile(SectionShapes().Build(), "shapes.exe");
    ExpectReadingsMatch(path, "shapes.exe");
    const Reply reply = SimilarityOf(path);
    EXPECT_EQ(reply.Text("message"), "Similarity hashes computed");
    EXPECT_EQ(reply.Text("similarity_info.sections.1.hash_reason"), kNoRawDataText);
    EXPECT_EQ(reply.Text("similarity_info.sections.3.hash_reason"), kPastEndText);
    EXPECT_EQ(reply.Text("similarity_info.sections.3.ssdeep"), "");
}

// The 32-bit form of the same shapes. The script picks 96 or 112 bytes from the optional header's
// Magic, and the explicit check keeps the 96 from resting on the script alone.
TEST(SimilarityHashes, Pe32OptionalHeaderIsItsNinetySixBytes) {
    PeBuilder pe = SectionShapes();
    pe.MakePe32();
    const std::string path = WriteTempFile(pe.Build(), "shapes32.exe");
    ExpectReadingsMatch(path, "shapes32.exe");
    // Text would give its marker for a number, so the value is read through At. The temporary
    // Reply lives until the end of the full expression, which keeps the pointer valid for the
    // call.
    EXPECT_EQ(cJSON_GetNumberValue(SimilarityOf(path).At("similarity_info.headers.2.size_dec")), 96);
}

// TLSH's edges in the packaged library: under 256 bytes (later versions
// digest from 50 bytes up) and too little variety; python3-tlsh, the same
// library, gives no digest either.
TEST(SimilarityHashes, TlshEdgesAnswerAReasonAsTheLibraryGivesNoDigest) {
    // The expected reasons come from the TLSH library's own limits, so they can only appear where
    // the server is built with it.
    ONLY_ON_SERVER_PLATFORM(kLinux, "the Windows build has no TLSH");
    PeBuilder small;
    small.file_size = 200;  // the optional header is cut
    PeBuilder uniform;  // nothing but the four marks a file needs to open, and zeros
    uniform.dos = tarnwick::DosHeader{};
    uniform.dos.e_magic = 0x5A4D;
    uniform.dos.e_lfanew = 0x80;
    uniform.file = tarnwick::FileHeader{};
    uniform.optional = tarnwick::OptionalHeader64{};
    uniform.optional.Magic = 0x20B;
    // 4096 bytes is well above the 256-byte minimum, so this file can fail only for its lack of
    // variety and not for its length.
    uniform.file_size = 0x1000;
    PeBuilder exactly;
    exactly.Patch(0x150, VariedBytes(0xB0));
    exactly.file_size = 256;
    // A null reason marks a case in which a digest is expected and no reason may appear.
    const struct {
        const char* name;
        PeBuilder pe;
        const char* reason;
    } cases[] = {
        {"small.exe", small, "TLSH needs at least 256 bytes"},
        {"uniform.exe", uniform,
         "TLSH gives no digest: too little variety in the bytes (at most half of its 128 buckets filled)"},
        {"exactly256.exe", exactly, nullptr},
    };
    for (const auto& c : cases) {
        const std::string path = WriteTempFile(c.pe.Build(), c.name);
        const CommandResult independent = RunCommand(
            "/usr/bin/python3 -c 'import sys, tlsh; print(tlsh.hash(open(sys.argv[1], \"rb\").read()))' '" + path +
            "' 2>&1");
        ASSERT_EQ(independent.status, 0) << independent.output;
        // The tool's digest is taken without the "T1" prefix. No output and an empty first line
        // both count as no digest, and the prefix is then left off below as well.
        const std::string expected = Lines(independent.output).empty() ? "" : Lines(independent.output)[0];
        const Reply reply = SimilarityOf(path);
        ASSERT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(reply.Text("similarity_info.tlsh"), expected.empty() ? "" : "T1" + expected) << c.name;
        // The library's own answer is checked along with the reply. If a different TLSH version
        // moved the limit, the case would fail here instead of silently no longer testing the
        // edge.
        if (c.reason) {
            EXPECT_EQ(expected, "") << c.name;
            EXPECT_EQ(reply.Text("similarity_info.tlsh_reason"), c.reason) << c.name;
        } else {
            EXPECT_NE(expected, "") << c.name;
            EXPECT_EQ(reply.At("similarity_info.tlsh_reason"), nullptr) << c.name;
        }
        // The first line of ssdeep's output is a heading, so the digest is on the second; at()
        // throws if that line is absent. Cutting at the last comma removes the quoted file name,
        // which works because these names hold no comma.
        const std::string ssdeep = Lines(RunCommand("ssdeep -s -b '" + path + "'").output).at(1);
        EXPECT_EQ(reply.Text("similarity_info.ssdeep"), ssdeep.substr(0, ssdeep.rfind(','))) << c.name;
    }
    // The cut optional header is not hashed; the DOS and COFF headers are.
    const Reply reply = SimilarityOf(TempDir() + "/small.exe");
    // The loop left another file open, so small.exe was opened again for this reply. An MD5 digest
    // of 32 hex digits shows that the COFF header before the cut was still hashed.
    EXPECT_EQ(reply.Text("similarity_info.headers.2.hash_reason"), kPastEndText);
    EXPECT_EQ(reply.Text("similarity_info.headers.1.md5").size(), 32u);
}

// A table of sections that each cover the whole file is measured within the
// bound the other reports keep, and a repeated range is answered from memory.
TEST(SimilarityHashes, OverlappingSectionsAreBoundedLikeHashes) {
    // The raw ranges all start at offset 0 and cycle through the sizes 0x2000, 0x1C00, 0x1800 and
    // 0x1400, so sections 0 to 3 are distinct and section 4 repeats section 0.
    PeBuilder pe;
    pe.Patch(0x400, VariedBytes(0x1C00));
    for (uint32_t i = 0; i < 40; ++i)
        pe.AddSection(".s", 0x1000 + i * 0x1000, 0x1000, 0, 0x2000 - (i % 4) * 0x400, 0x40000040);
    const Reply reply = SimilarityOf(WriteTempFile(pe.Build(), "overlap.exe"));
    ASSERT_EQ(reply.status, 200);
    // Section 4 comes after the bound has been reached, yet it gets a digest because its range
    // equals that of section 0. If both digests were missing, the markers would differ and the
    // check would fail.
    EXPECT_EQ(reply.Text("similarity_info.sections.4.md5"), reply.Text("similarity_info.sections.0.md5"));
    // With a file of 0x2000 bytes the bound is 0x4000. Sections 0 and 1 add up to 0x3C00, so
    // section 2 is still measured and brings the sum to 0x5400; section 3 is the first to be
    // refused.
    EXPECT_EQ(reply.Text("similarity_info.sections.3.hash_reason"),
              "Not measured: the distinct raw data ranges measured before it already add up to twice the file size "
              "(sections that overlap)");
}

// Starts its own server, because the shared one may still hold a file opened by an earlier test.
TEST(SimilarityHashes, NeedsAnOpenedFileAndNoParameters) {
    ServerProcess server;
    EXPECT_EQ(server.Call("SimilarityHashes").body.find("PE file is not opened, please call open first") !=
                  std::string::npos,
              true);
    // Still no file is open here, so this also shows that the parameter check answers before the
    // check for an open file.
    EXPECT_NE(server.Call("SimilarityHashes", {"x"}).body.find("Invalid parameters"), std::string::npos);
}

// ---- Real files -------------------------------------------------------------------

const mingw::BuildResult& Programs() {
    // Built once per process, on first use. A failed build is kept too, so each test that needs it
    // reports the same log without building again.
    static const mingw::BuildResult built = mingw::BuildAll(TempDir());
    return built;
}
// The 32-bit programs go into a folder of their own, which has to exist before the build starts.
// Nothing is built when no 32-bit case is run.
const mingw::BuildResult& Programs32() {
    static const mingw::BuildResult built = [] {
        std::filesystem::create_directories(TempDir() + "/pe32");
        return mingw::BuildAll32(TempDir() + "/pe32");
    }();
    return built;
}

// Empty on purpose: it only gives the suite its parameter type.
class MingwPrograms : public ::testing::TestWithParam<std::string> {};

TEST_P(MingwPrograms, MatchIndependentReadings) {
    // The name alone selects the build and its folder: "user32.exe" contains "32." and "user.exe"
    // does not. A new 32-bit program must follow this naming.
    const bool pe32 = GetParam().find("32.") != std::string::npos;
    const mingw::BuildResult& built = pe32 ? Programs32() : Programs();
    ASSERT_TRUE(built.ok) << "building the mingw-w64 programs failed:\n" << built.log;
    ExpectReadingsMatch(TempDir() + (pe32 ? "/pe32/" : "/") + GetParam(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Built, MingwPrograms,
                         ::testing::Values("hello.exe", "lib.dll", "fixture.dll", "user.exe", "resources.dll",
                                           "tls.exe", "sockets.exe", "delay.exe", "loadcfg.exe", "hello32.exe",
                                           "fixture32.dll", "user32.exe", "tls32.exe", "sockets32.exe",
                                           "loadcfg32.exe"),
                         [](const auto& info) { return TestName(info.param); });

class NpmModules : public ::testing::TestWithParam<npm::CorpusFile> {};

TEST_P(NpmModules, MatchIndependentReadings) {
    const npm::Fetched module = npm::Fetch(GetParam());
    // Only an unreachable registry skips the test. Any other problem leaves the path empty and
    // fails at the next assertion, which must come before the path is dereferenced.
    if (module.unreachable) GTEST_SKIP() << "the npm registry is not reachable: " << module.problem;
    ASSERT_TRUE(module.path) << module.problem;
    ExpectReadingsMatch(*module.path, GetParam().label);
}

// The label is used as the test name unchanged, so each one must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Msvc, NpmModules,
                         ::testing::Values(npm::kBufferUtilIa32, npm::kUtf8ValidateIa32, npm::k7zaIa32,
                                           npm::k7zaArm64),
                         [](const auto& info) { return std::string(info.param.label); });

class WineDlls : public ::testing::TestWithParam<std::string> {};

// A missing DLL is a failure and not a skip, so an incomplete Wine installation cannot pass
// unnoticed.
TEST_P(WineDlls, MatchIndependentReadings) {
    const std::string path = SystemDllDirectory() + "/" + GetParam();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    ExpectReadingsMatch(path, GetParam());
}

// TestName is needed because of the dots: "ntdll.dll" becomes "ntdll_dll".
INSTANTIATE_TEST_SUITE_P(System, WineDlls, ::testing::Values("kernel32.dll", "ntdll.dll", "user32.dll"),
                         [](const auto& info) { return TestName(info.param); });

}  // namespace

// The triage reports (Hashes, DebugInfo, TLS, LoadConfig, DelayImport,
// RichHeader, ExceptionTable) over fixture files, hostile shapes included.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "support/command.h"
#include "support/import_export_expect.h"
#include "support/parsed_reply.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::test::expect;

namespace {

// No fixture here sets ImageBase, so this has to equal the builder's default for the VAs written
// below to fall into the sections.
constexpr uint64_t kBase = 0x140000000ull;
// These share two rules checked in loops below: each needs an opened file and takes no parameters.
constexpr const char* kTriageInterfaces[] = {"Hashes",      "DebugInfo",  "TLS",           "LoadConfig",
                                             "DelayImport", "RichHeader", "ExceptionTable"};

// .text: RVA 0x1000, raw data 0x400-0x5FF. .rdata: RVA 0x2000, raw data 0x600-0x9FF (the end of the file).
PeBuilder TwoSections() {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    // An RVA of 0x2000 + n is file offset 0x600 + n. The truncation tests rely on this: 0x23F0 is
    // offset 0x9F0, 16 bytes before the end at 0xA00 (2560).
    pe.AddSection(".rdata", 0x2000, 0x400, 0x600, 0x400, 0x40000040);
    return pe;
}

// The parsed reply of `interface` on the file last opened.
struct Parsed : ParsedReply {
    // Sends the request at once, so the object must be created after the file is opened and before
    // another replaces it.
    explicit Parsed(const std::string& interface) : ParsedReply(Call(interface)) {}
    // Takes a response obtained elsewhere, for requests that need their own timeout.
    explicit Parsed(const HttpResponse& r) : ParsedReply(r) {}
};

// Returns the path so that external tools can read the very file the server has opened.
std::string Open(const PeBuilder& pe) {
    const std::string path = WriteTempFile(pe.Build());
    OpenOnShared(path);
    return path;
}

// What `command` prints, without its trailing newline and spaces.
std::string CommandOutput(const std::string& command) {
    // Only the end is trimmed. The results are compared exactly or turned into numbers, and error
    // text a command prints shows up in the failed comparison.
    std::string out = RunCommand(command).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A value python3-pefile computes for `path` (an expression over `pe`).
std::string Pefile(const std::string& path, const std::string& expression) {
    // The program is passed to the shell in single quotes, so `expression` can't contain one;
    // strings inside it use double quotes.
    return CommandOutput("/usr/bin/python3 -c 'import pefile; pe = pefile.PE(\"" + path + "\"); print(" +
                         expression + ")' 2>&1");
}

// ---- every interface --------------------------------------------------------

TEST(Triage, NeedAnOpenedFileAndNoParameters) {
    // The server is shared between tests and may still have a file open, so it is closed before
    // the first loop.
    Call("Close");
    for (const char* interface : kTriageInterfaces) {
        const HttpResponse r = Call(interface);
        EXPECT_EQ(r.status, 400) << interface;
        EXPECT_EQ(WithoutTimestamp(r.body), ErrorReply("PE file is not opened, please call open first")) << interface;
    }
    // With a file open, the parameter is the only thing left to refuse.
    Open(TwoSections());
    for (const char* interface : kTriageInterfaces) {
        const HttpResponse r = Call(interface, {"extra"});
        EXPECT_EQ(r.status, 400) << interface;
        EXPECT_EQ(r.body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}") << interface;
    }
}

// A directory slot at an index the optional header does not declare is
// absent, whatever it holds.
TEST(Triage, SlotsBeyondNumberOfRvaAndSizesAreAbsent) {
    const struct {
        const char* interface;
        unsigned index;
        const char* info;
    } cases[] = {{"DebugInfo", kDirDebug, "debug_info"},
                 {"TLS", kDirTls, "tls_info"},
                 {"LoadConfig", kDirLoadConfig, "load_config_info"},
                 {"DelayImport", kDirDelayImport, "delay_import_info"},
                 {"ExceptionTable", kDirException, "exception_info"}};
    for (const auto& c : cases) {
        PeBuilder pe = TwoSections();
        // The slot holds a range that lies in .rdata, so the reply can report absence only by
        // honouring the declared count.
        pe.SetDirectory(c.index, 0x2000, 0x100);
        // A count of n declares slots 0 to n - 1, which makes slot n the first undeclared one.
        pe.optional.NumberOfRvaAndSizes = c.index;
        Open(pe);
        const Parsed reply(c.interface);
        // An absent directory is a normal result with a reason, not an error.
        EXPECT_EQ(reply.status, 200) << c.interface;
        EXPECT_TRUE(reply.Has(std::string(c.info) + ".reason")) << c.interface;
    }
}

// ---- Hashes -------------------------------------------------------------------

TEST(Hashes, WholeFileDigestsChecksumAndOverlayMatchIndependentTools) {
    PeBuilder pe = TwoSections();
    Bytes overlay;
    for (int i = 0; i < 1024; ++i) overlay.push_back(static_cast<uint8_t>(i));  // every byte value 4 times: 8 bits
    overlay.push_back(0xAB);                                                    // an odd file size
    // The last section ends at 0xA00, so these 1025 bytes are pure overlay.
    pe.Patch(0xA00, overlay);
    pe.PutAtRva(0x1000, {0x48, 0x31, 0xC0, 0xC3});
    const std::string path = Open(pe);
    const Parsed reply("Hashes");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Text("message"), "File and section hashes computed");
    const std::string quoted = "'" + path + "'";
    EXPECT_EQ(reply.Text("hashes_info.file_md5"), CommandOutput("md5sum " + quoted + " | cut -d' ' -f1"));
    EXPECT_EQ(reply.Text("hashes_info.file_sha1"), CommandOutput("sha1sum " + quoted + " | cut -d' ' -f1"));
    EXPECT_EQ(reply.Text("hashes_info.file_sha256"), CommandOutput("sha256sum " + quoted + " | cut -d' ' -f1"));
    // The number is printed as a decimal integer because that is how Python prints the checksum it
    // is compared with.
    EXPECT_EQ(std::to_string(static_cast<uint64_t>(reply.Number("hashes_info.checksum_computed_dec"))),
              Pefile(path, "pe.generate_checksum()"));
    // The fixture doesn't store its computed checksum, so the comparison has to come out false.
    EXPECT_EQ(reply.At("hashes_info.checksum_matches")->type, cJSON_False);
    // The fixture has no imports, exports or Rich header, and each of these hashes is then an
    // empty string.
    EXPECT_EQ(reply.Text("hashes_info.imphash"), "");
    EXPECT_EQ(reply.Text("hashes_info.exphash"), "");
    EXPECT_EQ(reply.Text("hashes_info.rich_header_hash"), "");
    EXPECT_EQ(reply.Number("hashes_info.overlay.overlay_offset_dec"), 0xA00);
    EXPECT_EQ(reply.Number("hashes_info.overlay.overlay_size_dec"), 1025);
    // entropy_H works on whatever bytes it is given; the first section only lends the method. The
    // tolerance absorbs rounding from a different order of summation.
    EXPECT_NEAR(reply.Number("hashes_info.overlay.overlay_entropy"),
                std::stod(Pefile(path, "pe.sections[0].entropy_H(pe.__data__[0xA00:])")), 1e-9);
    EXPECT_EQ(reply.Text("hashes_info.sections.0.md5"), Pefile(path, "pe.sections[0].get_hash_md5()"));
    EXPECT_NEAR(reply.Number("hashes_info.sections.0.entropy"), std::stod(Pefile(path, "pe.sections[0].get_entropy()")),
                1e-9);
    EXPECT_EQ(reply.Number("hashes_info.sections.1.entropy"), 0);  // all zeros
}

// A file of several hundred KiB: sections whose raw data cross the 256 KiB
// steps at odd offsets, one inside another, an empty one, an overlay that
// starts mid-way, an odd file size and a CheckSum field that is not 4-byte
// aligned; every digest, entropy and the checksum as Python computes them.
TEST(Hashes, LargeFileWithCrossingAndNestedSectionsMatchesPython) {
    PeBuilder pe;
    // The CheckSum field lies 88 bytes after the PE signature starts, here at 0xDA, which leaves a
    // remainder of 2 when divided by 4.
    pe.dos.e_lfanew = 0x82;
    // In the file, .a covers 0x400-0x503FF and lies inside .c, which runs to 0x1003FF. Section .b
    // starts 15 bytes before the 0x40000 step and ends 4 bytes after the one at 0xC0000. Section
    // .d has no raw data.
    pe.AddSection(".a", 0x1000, 0x50000, 0x400, 0x50000, 0x60000020);
    pe.AddSection(".b", 0x60000, 0x80013, 0x3FFF1, 0x80013, 0x40000040);
    pe.AddSection(".c", 0x100000, 0x100000, 0x400, 0x100000, 0x40000040);
    pe.AddSection(".d", 0x200000, 0x1000, 0x1000, 0, 0x40000040);
    // Starting at 0x400, the fill ends at 0x102745. The sections end at 0x100400, which leaves
    // 0x2345 bytes of overlay and an odd file size.
    Bytes fill(0x100000 + 0x2345);
    // A fixed seed makes the file the same on each run. It must not be zero, since the shifts and
    // XORs below would then yield zero forever.
    uint32_t state = 2463534242u;
    for (size_t i = 0; i < fill.size(); ++i) {  // runs of one value and varied stretches, changing every 4 KiB
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The index shifted by 12 is the number of the 4 KiB page. Pages 0, 3, 6 and so on hold
        // one repeated value, and the others take generator output shifted by 0 to 6 bits, so
        // entropy differs from page to page.
        fill[i] = (i >> 12) % 3 == 0 ? static_cast<uint8_t>(i >> 12) : static_cast<uint8_t>(state >> (i >> 12) % 7);
    }
    pe.Patch(0x400, fill);
    const std::string path = Open(pe);
    const Parsed reply("Hashes");
    ASSERT_EQ(reply.status, 200);
    // The offsets and sizes in the script repeat the AddSection calls and the overlay start above,
    // so both have to change together. The output is wrapped in "result" so that ParsedReply can
    // read it like a server reply.
    const std::string script =
        "import hashlib, json, math, pefile, sys\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "def h(b):\n"
        "    n = len(b)\n"
        "    return 0.0 if n == 0 else -sum(c / n * math.log2(c / n) for c in (b.count(bytes([v])) for v in range(256)) if c)\n"
        "r = {'md5': hashlib.md5(d).hexdigest(), 'sha1': hashlib.sha1(d).hexdigest(),\n"
        "     'sha256': hashlib.sha256(d).hexdigest(), 'checksum': pefile.PE(data=d).generate_checksum(),\n"
        "     'overlay': h(d[0x100400:]), 'sections': []}\n"
        "for o, n in ((0x400, 0x50000), (0x3FFF1, 0x80013), (0x400, 0x100000), (0x1000, 0)):\n"
        "    b = d[o:o + n]\n"
        "    r['sections'].append([hashlib.md5(b).hexdigest(), hashlib.sha256(b).hexdigest(), h(b)])\n"
        "print(json.dumps({'result': r}))\n";
    const std::string script_path = WriteTempFile(Bytes(script.begin(), script.end()), "hashes_check.py");
    const ParsedReply expected(HttpResponse{200, "", CommandOutput("/usr/bin/python3 " + script_path + " '" + path + "'")});
    // If Python or pefile fails there is no JSON to read, and the test stops here instead of
    // comparing against missing values.
    ASSERT_TRUE(expected.Has("md5"));
    EXPECT_EQ(reply.Text("hashes_info.file_md5"), expected.Text("md5"));
    EXPECT_EQ(reply.Text("hashes_info.file_sha1"), expected.Text("sha1"));
    EXPECT_EQ(reply.Text("hashes_info.file_sha256"), expected.Text("sha256"));
    EXPECT_EQ(reply.Number("hashes_info.checksum_computed_dec"), expected.Number("checksum"));
    EXPECT_EQ(reply.Number("hashes_info.overlay.overlay_offset_dec"), 0x100400);
    EXPECT_NEAR(reply.Number("hashes_info.overlay.overlay_entropy"), expected.Number("overlay"), 1e-9);
    for (int i = 0; i < 4; ++i) {
        const std::string at = "hashes_info.sections." + std::to_string(i) + ".";
        // Each section of the script's output is an array: 0 is the MD5, 1 the SHA-256 and 2 the
        // entropy.
        const std::string want = "sections." + std::to_string(i) + ".";
        EXPECT_EQ(reply.Text(at + "md5"), expected.Text(want + "0")) << i;
        EXPECT_EQ(reply.Text(at + "sha256"), expected.Text(want + "1")) << i;
        EXPECT_NEAR(reply.Number(at + "entropy"), expected.Number(want + "2"), 1e-9) << i;
    }
}

// A section whose raw data is the whole file (raw offset 0, a size past the
// end) over several 256 KiB steps: its digests are the file's, its entropy
// the whole file's, and a second section nested inside it is measured apart.
TEST(Hashes, SectionCoveringTheWholeFileHasTheFilesDigests) {
    PeBuilder pe;
    // The header claims 0x100000 bytes from offset 0, but the file has only 0x90000, so the hashed
    // size is cut to that.
    pe.AddSection(".all", 0x1000, 0x100000, 0, 0x100000, 0x40000040);
    // Covers 0x40000-0x7FFFF, so it starts and ends exactly on 256 KiB steps.
    pe.AddSection(".in", 0x101000, 0x40000, 0x40000, 0x40000, 0x40000040);
    Bytes fill(0x90000 - 0x400);
    // The shift grows by one every 64 KiB, from 0 to 8, so the byte distribution changes along the
    // file and a wrongly placed range would show in the entropy.
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>((i * i) >> (i >> 16));
    pe.Patch(0x400, fill);
    // Keeps the file at the end of the fill, short of the size the first section claims.
    pe.file_size = 0x90000;
    const std::string path = Open(pe);
    const Parsed reply("Hashes");
    ASSERT_EQ(reply.status, 200);
    const std::string quoted = "'" + path + "'";
    EXPECT_EQ(reply.Number("hashes_info.sections.0.hashed_size_dec"), 0x90000);
    EXPECT_EQ(reply.Text("hashes_info.sections.0.md5"), CommandOutput("md5sum " + quoted + " | cut -d' ' -f1"));
    EXPECT_EQ(reply.Text("hashes_info.sections.0.sha256"), CommandOutput("sha256sum " + quoted + " | cut -d' ' -f1"));
    EXPECT_NEAR(reply.Number("hashes_info.sections.0.entropy"),
                std::stod(Pefile(path, "pe.sections[0].entropy_H(pe.__data__)")), 1e-9);
    // tail counts bytes from 1, so +262145 starts at offset 262144 (0x40000), and head then takes
    // the section's 0x40000 bytes.
    EXPECT_EQ(reply.Text("hashes_info.sections.1.md5"),
              CommandOutput("tail -c +262145 " + quoted + " | head -c 262144 | md5sum | cut -d' ' -f1"));
    EXPECT_NEAR(reply.Number("hashes_info.sections.1.entropy"),
                std::stod(Pefile(path, "pe.sections[0].entropy_H(pe.__data__[0x40000:0x80000])")), 1e-9);
}

TEST(Hashes, StoredChecksumThatMatchesIsRecognised) {
    PeBuilder pe = TwoSections();
    const std::string first = WriteTempFile(pe.Build());
    // The checksum algorithm leaves out the CheckSum field itself, so the value computed for the
    // first file still holds once it is stored. Nothing else may change between the two builds.
    pe.optional.CheckSum = static_cast<uint32_t>(std::stoul(Pefile(first, "pe.generate_checksum()")));
    Open(pe);
    const Parsed reply("Hashes");
    EXPECT_EQ(reply.Number("hashes_info.checksum_stored_dec"), pe.optional.CheckSum);
    EXPECT_EQ(reply.At("hashes_info.checksum_matches")->type, cJSON_True);
    // The file ends at 0xA00 together with .rdata, so the overlay part carries a reason instead of
    // an offset and a size.
    EXPECT_EQ(reply.Text("hashes_info.overlay.reason"),
              "No overlay (the file ends where its headers, sections and data directories end)");
}

TEST(Hashes, SectionRawDataPastTheEndIsHashedAsFarAsTheFileGoes) {
    PeBuilder pe = TwoSections();
    pe.sections[1].SizeOfRawData = 0x10000;  // the file ends 0x400 bytes into it
    // Fixes the end of the file, so the enlarged header size isn't matched by real data: 0xA00 -
    // 0x600 leaves 0x400 bytes.
    pe.file_size = 0xA00;
    Open(pe);
    const Parsed reply("Hashes");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Number("hashes_info.sections.1.raw_data_size_dec"), 0x10000);
    // The size from the header and the size hashed are reported apart, so the cut is visible in
    // the reply.
    EXPECT_EQ(reply.Number("hashes_info.sections.1.hashed_size_dec"), 0x400);
    // Nothing was written into .rdata, so its digest is that of 1024 zero bytes.
    EXPECT_EQ(reply.Text("hashes_info.sections.1.md5"), CommandOutput("head -c 1024 /dev/zero | md5sum | cut -d' ' -f1"));
}

TEST(Hashes, SectionTableRunningPastTheEndStillHashesTheFile) {
    PeBuilder pe = TwoSections();
    // The false count below has to reach the file as written; keep_counts is set for that.
    pe.keep_counts = true;
    pe.file.NumberOfSections = 0xFFFF;
    const std::string path = Open(pe);
    const Parsed reply("Hashes");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Text("hashes_info.file_md5"), CommandOutput("md5sum '" + path + "' | cut -d' ' -f1"));
    EXPECT_EQ(reply.Text("hashes_info.section_reason"),
              "The section table runs past the end of the file; only the section headers inside it are listed");
    // Bytes after the two real headers are taken as further headers until the file ends. The test
    // asks only for more than two, as the exact number depends on the layout.
    EXPECT_GT(reply.Number("hashes_info.section_count"), 2);
}

TEST(Hashes, ImportTableRunningPastTheEndLeavesTheImportHashEmptyWithAReason) {
    PeBuilder pe = TwoSections();
    pe.SetDirectory(kDirImport, 0x23F0, 0x28);  // the descriptor starts 16 bytes before the end of the file
    // The field fills the last 4 bytes of the file and isn't zero, so the visible part of the
    // descriptor can't pass for the empty one that ends a table.
    pe.PutU32AtRva(0x23F0 + 12, 0x2100);        // its Name
    Open(pe);
    const Parsed reply("Hashes");
    // Only the import hash is affected; the report as a whole still succeeds.
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Text("hashes_info.imphash"), "");
    EXPECT_EQ(reply.Text("hashes_info.imphash_reason"),
              "Truncated PE structure: import descriptor at file offset 0x000009f0 needs 20 bytes, file size is 2560");
}

// ---- DebugInfo ------------------------------------------------------------------

TEST(DebugInfo, CodeViewRecordsGiveTheirProgramDatabase) {
    PeBuilder pe = TwoSections();
    pe.SetDirectory(kDirDebug, 0x2000, 4 * 28);
    // Fills one 28-byte debug entry: time stamp at +4, type at +12, size at +16, RVA at +20 and
    // file offset at +24. The last two must describe the same place, as 0x2100 and 0x700 do.
    auto entry = [&](unsigned index, uint32_t type, uint32_t size, uint32_t rva, uint32_t pointer) {
        const uint32_t at = 0x2000 + index * 28;
        pe.PutU32AtRva(at + 4, 0x60000000 + index);
        pe.PutU32AtRva(at + 12, type);
        pe.PutU32AtRva(at + 16, size);
        pe.PutU32AtRva(at + 20, rva);
        pe.PutU32AtRva(at + 24, pointer);
    };
    // The fixed part takes 24 bytes: 4 of signature, 16 of GUID and 4 of age. The other 12 hold
    // the path with its terminating zero.
    entry(0, 2, 24 + 12, 0x2100, 0x700);  // RSDS
    // The fixed part here is 16 bytes, and "old.pdb" with its zero takes the other 8.
    entry(1, 2, 16 + 8, 0x2200, 0x800);   // NB10
    entry(2, 13, 16, 0x2300, 0x900);      // POGO
    // Offset 0x5000 lies past the end at 0xA00. The reply must give this entry a reason and still
    // list the three before it.
    entry(3, 2, 40, 0, 0x5000);           // CodeView data outside the file
    // The first three GUID fields are little-endian, so 33 22 11 00 reads as 00112233 and 55 44 as
    // 4455. The last eight bytes keep their order.
    pe.PutAtRva(0x2100, {'R', 'S', 'D', 'S', 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB,
                         0xCC, 0xDD, 0xEE, 0xFF});
    // The age follows the GUID at +20 and the path starts at +24.
    pe.PutU32AtRva(0x2114, 7);
    pe.PutStringAtRva(0x2118, "C:\\b\\x.pdb");
    pe.PutAtRva(0x2200, {'N', 'B', '1', '0'});
    // In this older record the signature is a plain number at +8, with the age at +12 and the path
    // at +16.
    pe.PutU32AtRva(0x2208, 0x5F000001);
    pe.PutU32AtRva(0x220C, 3);
    pe.PutStringAtRva(0x2210, "old.pdb");
    const std::string path = Open(pe);
    const Parsed reply("DebugInfo");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Number("debug_info.entry_count"), 4);
    EXPECT_EQ(reply.Text("debug_info.entries.0.type_desc"), "CODEVIEW");
    EXPECT_EQ(reply.Text("debug_info.entries.0.codeview_signature"), "RSDS");
    EXPECT_EQ(reply.Text("debug_info.entries.0.pdb_guid"), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(reply.Number("debug_info.entries.0.pdb_age_dec"), 7);
    EXPECT_EQ(reply.Text("debug_info.entries.0.pdb_path"), "C:\\b\\x.pdb");
    EXPECT_EQ(reply.Text("debug_info.entries.1.codeview_signature"), "NB10");
    EXPECT_EQ(reply.Number("debug_info.entries.1.pdb_signature_dec"), 0x5F000001);
    EXPECT_EQ(reply.Number("debug_info.entries.1.pdb_age_dec"), 3);
    EXPECT_EQ(reply.Text("debug_info.entries.1.pdb_path"), "old.pdb");
    EXPECT_EQ(reply.Text("debug_info.entries.2.type_desc"), "POGO");
    // The CodeView fields appear only for CodeView entries; a POGO entry has the common ones
    // alone.
    EXPECT_FALSE(reply.Has("debug_info.entries.2.codeview_signature"));
    EXPECT_EQ(reply.Text("debug_info.entries.3.record_reason"), "The debug data lies outside the file");
    // Checks the expected GUID text against pefile, so the byte order isn't only this test's own
    // reading.
    EXPECT_EQ(reply.Text("debug_info.entries.0.pdb_guid"),
              Pefile(path, "\"%08X-%04X-%04X-%02X%02X-%s\" % (lambda e: (e.Signature_Data1, e.Signature_Data2, "
                           "e.Signature_Data3, e.Signature_Data4, e.Signature_Data5, e.Signature_Data6.hex().upper()))"
                           "(pe.DIRECTORY_ENTRY_DEBUG[0].entry)"));
}

TEST(DebugInfo, HostileDirectoriesFailWithTheirTexts) {
    PeBuilder past = TwoSections();
    // Two entries need 56 bytes and 16 are left. The directory is refused as a whole, unlike a
    // single record outside the file, which only gets a reason.
    past.SetDirectory(kDirDebug, 0x23F0, 2 * 28);
    Open(past);
    EXPECT_EQ(WithoutTimestamp(Call("DebugInfo").body),
              ErrorReply("Truncated PE structure: debug directory at file offset 0x000009f0 needs 56 bytes, file "
                         "size is 2560"));
    PeBuilder nowhere = TwoSections();
    // The last section ends at RVA 0x2400, so 0x9000 can't be turned into a file offset.
    nowhere.SetDirectory(kDirDebug, 0x9000, 28);
    Open(nowhere);
    EXPECT_EQ(WithoutTimestamp(Call("DebugInfo").body),
              ErrorReply("The debug directory RVA lies in no section, unable to read the debug directory"));
}

// ---- TLS ------------------------------------------------------------------------

PeBuilder WithTls(uint64_t callbacks_va) {
    PeBuilder pe = TwoSections();
    // The 64-bit TLS directory holds VAs, not RVAs: raw data start and end, the index address and
    // the callback array, 8 bytes each. The array address is passed in unchanged so that tests can
    // use 0 or a value outside the image.
    pe.SetDirectory(kDirTls, 0x2000, 40);
    pe.PutU64AtRva(0x2000, kBase + 0x2100);
    pe.PutU64AtRva(0x2008, kBase + 0x2108);
    pe.PutU64AtRva(0x2010, kBase + 0x2110);
    pe.PutU64AtRva(0x2018, callbacks_va);
    return pe;
}

TEST(Tls, CallbacksAreReadUpToTheirZeroEntry) {
    PeBuilder pe = WithTls(kBase + 0x2200);
    // Two slots are filled and the third stays zero, which ends the array. An address outside the
    // sections is still counted and listed, only without a section.
    pe.PutU64AtRva(0x2200, kBase + 0x1010);
    pe.PutU64AtRva(0x2208, kBase + 0x9000);  // in no section
    Open(pe);
    const Parsed reply("TLS");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Text("tls_info.address_of_callbacks_hex"), "0x140002200");
    EXPECT_EQ(reply.Number("tls_info.callback_count"), 2);
    EXPECT_EQ(reply.Text("tls_info.callbacks.0.callback_rva_hex"), "0x00001010");
    EXPECT_EQ(reply.Text("tls_info.callbacks.0.section_name"), ".text");
    EXPECT_EQ(reply.Text("tls_info.callbacks.1.section_name"), "Not in any section");
    EXPECT_FALSE(reply.Has("tls_info.callbacks_reason"));
}

TEST(Tls, ArrayWithoutEndStopsAtItsSectionsRawData) {
    PeBuilder pe = WithTls(kBase + 0x23F0);  // 16 bytes before the end of .rdata's raw data
    pe.PutU64AtRva(0x23F0, kBase + 0x1000);
    // Together with the slot before it, this fills .rdata up to its last byte, so there is no room
    // for a terminating zero.
    pe.PutU64AtRva(0x23F8, kBase + 0x1004);
    Open(pe);
    const Parsed reply("TLS");
    ASSERT_EQ(reply.status, 200);
    // Both entries read before the limit are kept, and the reason is given next to them.
    EXPECT_EQ(reply.Number("tls_info.callback_count"), 2);
    EXPECT_EQ(reply.Text("tls_info.callbacks_reason"),
              "The callback array has no terminating zero before the end of its section's raw data");
}

TEST(Tls, MissingOrUnreachableArraysAndTruncatedDirectories) {
    // Zero means that there is no array, and it has its own text. The address in the next case
    // isn't zero but lies below the image base, so it can't become an RVA.
    Open(WithTls(0));
    EXPECT_EQ(Parsed("TLS").Text("tls_info.callbacks_reason"), "No callback array (AddressOfCallBacks is 0)");
    Open(WithTls(0x1000));  // below the image base
    EXPECT_EQ(Parsed("TLS").Text("tls_info.callbacks_reason"), "The callback array lies in no section's raw data");
    PeBuilder past = TwoSections();
    // Only 16 of the 40 bytes are in the file, and unlike a bad callback array this makes the
    // whole request fail.
    past.SetDirectory(kDirTls, 0x23F0, 40);
    Open(past);
    EXPECT_EQ(WithoutTimestamp(Call("TLS").body),
              ErrorReply("Truncated PE structure: TLS directory at file offset 0x000009f0 needs 40 bytes, file size "
                         "is 2560"));
}

// ---- LoadConfig -----------------------------------------------------------------

TEST(LoadConfig, ListsTheFieldsItsSizeCovers) {
    PeBuilder pe = TwoSections();
    // The directory size of 0x40 is smaller than the structure's own Size below. The fields at
    // 0x58 and beyond are still expected, so Size decides what is listed.
    pe.SetDirectory(kDirLoadConfig, 0x2000, 0x40);
    // GuardFlags lies at 0x90 and takes 4 bytes, so 0x94 ends right behind it.
    pe.PutU32AtRva(0x2000, 0x94);          // up to and with GuardFlags
    pe.PutU64AtRva(0x2058, kBase + 0x3000);  // SecurityCookie
    pe.PutU64AtRva(0x2088, 12);             // GuardCFFunctionCount
    // The top four bits hold the stride, here 1. The rest, 0x17500, is the sum of 0x100, 0x400,
    // 0x1000, 0x2000, 0x4000 and 0x10000, one for each of the six descriptions expected below.
    pe.PutU32AtRva(0x2090, 0x10017500);     // GuardFlags with a table stride of 1
    Open(pe);
    const Parsed reply("LoadConfig");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Text("load_config_info.security_cookie_hex"), "0x140003000");
    EXPECT_EQ(reply.Number("load_config_info.guard_cf_function_count_dec"), 12);
    EXPECT_EQ(reply.Text("load_config_info.guard_flags_desc"),
              "CF instrumented; CF function table present; Protect delay-load IAT; Delay-load IAT in its own "
              "section; CF export suppression info present; CF long jump table present; ");
    EXPECT_EQ(reply.Number("load_config_info.guard_cf_function_table_stride"), 1);
    EXPECT_EQ(reply.Number("load_config_info.field_count"), 25);
    // The code integrity fields start at 0x94, the first byte Size doesn't cover.
    EXPECT_FALSE(reply.Has("load_config_info.code_integrity_flags_hex"));
    EXPECT_FALSE(reply.Has("load_config_info.size_reason"));
}

TEST(LoadConfig, NeverReadsPastSizeOrTheFile) {
    PeBuilder small = TwoSections();
    small.SetDirectory(kDirLoadConfig, 0x2000, 0x40);
    // ProcessHeapFlags occupies 0x48-0x4B and Size covers only two of its bytes. A field counts
    // only when it is covered in full, which leaves the 13 before it.
    small.PutU32AtRva(0x2000, 0x4A);  // ends inside ProcessHeapFlags
    Open(small);
    const Parsed covered("LoadConfig");
    EXPECT_EQ(covered.Number("load_config_info.field_count"), 13);
    EXPECT_FALSE(covered.Has("load_config_info.process_heap_flags_hex"));

    PeBuilder large = TwoSections();
    // RVA 0x23A0 is file offset 0x9A0, with 0x60 bytes left. SecurityCookie occupies 0x58-0x5F, so
    // it is the last field that fits.
    large.SetDirectory(kDirLoadConfig, 0x23A0, 0x140);
    large.PutU32AtRva(0x23A0, 0x7FFFFFFF);  // 96 bytes of it lie in the file
    Open(large);
    const Parsed cut("LoadConfig");
    ASSERT_EQ(cut.status, 200);
    EXPECT_EQ(cut.Number("load_config_info.field_count"), 18);  // up to and with SecurityCookie
    EXPECT_TRUE(cut.Has("load_config_info.security_cookie_dec"));
    // The cut by the file end is reported, while a Size that simply ends early gives no reason.
    EXPECT_EQ(cut.Text("load_config_info.size_reason"),
              "Size reaches past the end of the file; only the fields inside the file are listed");
}

// ---- DelayImport ----------------------------------------------------------------

void PutDescriptor(PeBuilder& pe, uint32_t at, const std::vector<uint32_t>& fields) {
    // Writes consecutive 32-bit fields. As used below they are the attributes, the name, the
    // module handle, the address table, the name table, two more tables and the time stamp.
    for (size_t i = 0; i < fields.size(); ++i) pe.PutU32AtRva(static_cast<uint32_t>(at + 4 * i), fields[i]);
}

TEST(DelayImport, DescriptorsAndTheirFunctionsByNameAndOrdinal) {
    PeBuilder pe = TwoSections();
    // Room for three descriptors of 32 bytes. The third stays zero and ends the table.
    pe.SetDirectory(kDirDelayImport, 0x2000, 0x60);
    PutDescriptor(pe, 0x2000, {1, 0x2100, 0x2110, 0x2200, 0x2180, 0, 0, 0});
    // An old-format descriptor: its addresses are VAs.
    PutDescriptor(pe, 0x2020, {0, static_cast<uint32_t>(kBase + 0x2120), 0, static_cast<uint32_t>(kBase + 0x2240),
                               static_cast<uint32_t>(kBase + 0x21C0), 0, 0, 0x5F000000});
    pe.PutStringAtRva(0x2100, "first.dll");
    pe.PutStringAtRva(0x2120, "second.dll");
    // A thunk without its top bit is the RVA of a 16-bit hint followed by the name, hence 42 at
    // 0x2300 and the text at 0x2302.
    pe.PutU64AtRva(0x2180, 0x2300);                  // by name
    // The top bit marks an import by ordinal, and the low bits give the number 7. The zero slot
    // after it ends the list.
    pe.PutU64AtRva(0x2188, 0x8000000000000007ull);   // by ordinal
    pe.PutU64AtRva(0x2200, kBase + 0x1000);
    pe.PutU64AtRva(0x2208, kBase + 0x1010);
    pe.PutU16AtRva(0x2300, 42);
    pe.PutStringAtRva(0x2302, "Delayed");
    pe.PutU64AtRva(0x21C0, 0x8000000000000009ull);
    pe.PutU64AtRva(0x2240, kBase + 0x1020);
    const std::string path = Open(pe);
    const Parsed reply("DelayImport");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Number("delay_import_info.delay_module_count"), 2);
    EXPECT_EQ(reply.Text("delay_import_info.delay_modules.0.dll_name"), "first.dll");
    EXPECT_EQ(reply.Text("delay_import_info.delay_modules.0.attributes_desc"), "Addresses are RVAs");
    EXPECT_EQ(reply.Number("delay_import_info.delay_modules.0.function_count"), 2);
    EXPECT_EQ(reply.Text("delay_import_info.delay_modules.0.import_functions.0.function_info"), "Delayed");
    EXPECT_EQ(reply.Number("delay_import_info.delay_modules.0.import_functions.0.hint_value"), 42);
    EXPECT_EQ(reply.Text("delay_import_info.delay_modules.0.import_functions.1.function_info"), "7");
    // The address belongs to the slot, not to its content: the second 8-byte slot of the table at
    // 0x2200, plus the image base.
    EXPECT_EQ(reply.Text("delay_import_info.delay_modules.0.import_functions.1.iat_va_hex"), "0x140002208");
    EXPECT_EQ(reply.Text("delay_import_info.delay_modules.1.dll_name"), "second.dll");
    // The descriptor field has 32 bits, so it stores 0x400021C0, the low half of the VA.
    // Subtracting the low half of the image base, 0x40000000, gives back 0x21C0.
    EXPECT_EQ(reply.Text("delay_import_info.delay_modules.1.int_rva_hex"), "0x000021c0");
    EXPECT_EQ(reply.Text("delay_import_info.delay_modules.1.import_functions.0.function_info"), "9");
    // pefile is asked about the first descriptor, the one whose addresses are RVAs.
    EXPECT_EQ(Pefile(path, "[(i.name, i.ordinal) for i in pe.DIRECTORY_ENTRY_DELAY_IMPORT[0].imports]"),
              "[(b'Delayed', None), (None, 7)]");
}

TEST(DelayImport, DescriptorTableRunningPastTheEndIsTruncated) {
    PeBuilder pe = TwoSections();
    pe.SetDirectory(kDirDelayImport, 0x23E0, 0x40);
    // This descriptor fills the file up to 0xA00 exactly. It isn't the empty one, so the next is
    // looked for at 0xA00, where nothing is left. The error names that offset and not the table's
    // start.
    PutDescriptor(pe, 0x23E0, {1, 0x2100, 0, 0, 0, 0, 0, 0});
    pe.PutStringAtRva(0x2100, "only.dll");
    Open(pe);
    EXPECT_EQ(WithoutTimestamp(Call("DelayImport").body),
              ErrorReply("Truncated PE structure: delay import descriptor at file offset 0x00000a00 needs 32 bytes, "
                         "file size is 2560"));
}

// ---- RichHeader -----------------------------------------------------------------

// A Rich header at 0x80 with three entries, masked with `key`.
PeBuilder WithRich(uint32_t key) {
    PeBuilder pe = TwoSections();
    // The header with its marker and key ends at 0xB0, so the PE header is moved to 0x100 to leave
    // room.
    pe.dos.e_lfanew = 0x100;
    // The start mark "DanS" and three zero words come first, then pairs of an ID and a count. The
    // ID has the product in its high half and the build in its low half: 0x01047A64 is product
    // 0x0104, build 0x7A64.
    const uint32_t plain[] = {0x536E6144, 0, 0, 0, 0x01047A64, 5, 0x00FF7A64, 1, 0x01057A64, 12};
    uint64_t at = 0x80;
    for (const uint32_t value : plain) {
        // Each word up to here is masked, so the zero words are stored as the key itself.
        pe.PatchU32(at, value ^ key);
        at += 4;
    }
    // The end marker and the key after it are stored unmasked, because a reader has to find them
    // before it can unmask the rest.
    pe.PatchU32(at, 0x68636952);
    pe.PatchU32(at + 4, key);
    return pe;
}

TEST(RichHeader, EntriesKeyAndChecksumAgreeWithPefile) {
    // Find the key the linker would have written: the checksum over these bytes.
    PeBuilder probe = WithRich(0);
    Open(probe);
    // The checksum is taken over the bytes before the header and the unmasked entries, so it
    // doesn't depend on the key. The value computed with key 0 is therefore also right for the
    // file that uses it as its key.
    const auto key = static_cast<uint32_t>(Parsed("RichHeader").Number("rich_header_info.rich_checksum_computed_dec"));
    const std::string path = Open(WithRich(key));
    const Parsed reply("RichHeader");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Number("rich_header_info.xor_key_dec"), key);
    EXPECT_EQ(reply.At("rich_header_info.rich_checksum_valid")->type, cJSON_True);
    EXPECT_EQ(reply.Number("rich_header_info.entry_count"), 3);
    EXPECT_EQ(reply.Number("rich_header_info.entries.0.product_id_dec"), 0x0104);
    EXPECT_EQ(reply.Number("rich_header_info.entries.0.build_dec"), 0x7A64);
    EXPECT_EQ(reply.Number("rich_header_info.entries.2.count_dec"), 12);
    EXPECT_EQ(Pefile(path, "pe.RICH_HEADER.values"), "[17070692, 5, 16743012, 1, 17136228, 12]");
    // Hashes is asked about the same open file, so this has to run before another one is opened
    // below.
    EXPECT_EQ(Parsed("Hashes").Text("hashes_info.rich_header_hash"), Pefile(path, "pe.get_rich_header_hash()"));

    PeBuilder changed = WithRich(key);
    changed.PatchU32(0x40, 0x12345678);  // a byte of the DOS stub the checksum covers
    Open(changed);
    // Only a word before the header changed: the stored key still unmasks the entries but no
    // longer equals the computed checksum.
    EXPECT_EQ(Parsed("RichHeader").At("rich_header_info.rich_checksum_valid")->type, cJSON_False);
}

TEST(RichHeader, MarkerWithoutItsStartIsNoRichHeader) {
    PeBuilder pe = WithRich(0x1234);
    // Unmasked with the key, this word becomes 0x1234 and not the start mark. The end marker alone
    // must not count as a header, and its absence is a reason, not an error.
    pe.PatchU32(0x80, 0);  // no "DanS"
    Open(pe);
    const Parsed reply("RichHeader");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Number("rich_header_info.entry_count"), 0);
    EXPECT_TRUE(reply.Has("rich_header_info.reason"));
}

// ---- ExceptionTable -------------------------------------------------------------

TEST(ExceptionTable, EntriesAndUnwindHeadersAsTheJsonPrinterWritesThem) {
    PeBuilder pe = TwoSections();
    // 29 bytes divided by 12 gives two entries. The reply still shows the size of 29 as it is
    // stored.
    pe.SetDirectory(kDirException, 0x2000, 2 * 12 + 5);  // a partial third entry is not one
    pe.PutU32AtRva(0x2000, 0x1000);
    pe.PutU32AtRva(0x2004, 0x1040);
    pe.PutU32AtRva(0x2008, 0x2100);
    pe.PutU32AtRva(0x200C, 0x1040);
    pe.PutU32AtRva(0x2010, 0x1080);
    pe.PutU32AtRva(0x2014, 0x9000);  // unwind info in no section
    // The low three bits of 0x09 are the version, 1, and the rest are the flags, 1. Then come a
    // prolog size of 8 and 3 codes. In 0x35 the low half is register 5 and the high half the
    // offset 3.
    pe.PutAtRva(0x2100, {0x09, 0x08, 0x03, 0x35});  // version 1, handler flag, frame RBP at offset 3
    Open(pe);
    // The whole body is compared, so the order of the keys and the number formats are checked as
    // well as the values.
    const std::string expected = Reply(
        true,
        Obj({F("message", S("Exception table parsed successfully")),
             F("exception_info",
               Obj({F("function_count", N(2)), HD("exception_dir_rva", 0x2000), HD("exception_dir_foa", 0x600),
                    HD("exception_dir_size", 29),
                    F("runtime_functions",
                      Arr({Obj({F("function_index", N(1)), HD("begin_address_rva", 0x1000),
                                HD("end_address_rva", 0x1040), HD("unwind_info_rva", 0x2100),
                                F("unwind_version", N(1)), HD("unwind_flags", 1),
                                F("unwind_flags_desc", S("Exception handler; ")), F("prolog_size", N(8)),
                                F("code_count", N(3)), F("frame_register", N(5)), F("frame_register_desc", S("RBP")),
                                F("frame_offset", N(3))}),
                           Obj({F("function_index", N(2)), HD("begin_address_rva", 0x1040),
                                HD("end_address_rva", 0x1080), HD("unwind_info_rva", 0x9000),
                                F("unwind_reason",
                                  S("The unwind information lies in no section or outside the file"))})}))}))}));
    EXPECT_EQ(WithoutTimestamp(Call("ExceptionTable").body), expected);
}

TEST(ExceptionTable, HundredsOfThousandsOfEntries) {
    constexpr uint32_t kCount = 300000;
    PeBuilder pe;
    pe.AddSection(".pdata", 0x1000, kCount * 12 + 16, 0x400, kCount * 12 + 16, 0x40000040);
    // The 16 bytes after the table are left out of the directory size, so the unwind data there
    // isn't taken for an entry.
    pe.SetDirectory(kDirException, 0x1000, kCount * 12);
    Bytes table(kCount * 12 + 16, 0);
    for (uint32_t i = 0; i < kCount; ++i) {
        // The functions are 8 bytes long and 16 apart. All entries share one unwind record right
        // behind the table, at RVA 0x1000 + kCount * 12.
        const uint32_t fields[3] = {0x100000 + 16 * i, 0x100000 + 16 * i + 8, 0x1000 + kCount * 12};
        std::memcpy(table.data() + 12 * i, fields, sizeof fields);
    }
    table[kCount * 12] = 0x01;  // the shared unwind info: version 1, no handler
    pe.Patch(0x400, table);
    Open(pe);
    // A reply of some 130 MB: allow a slow machine (or Wine) a minute to build it.
    const std::string body = JsonRequest("ExceptionTable", {});
    // The request is written out by hand so that it can have its own limit of 60000 milliseconds;
    // Content-Length must match the body exactly.
    const Parsed reply(Exchange(SharedServer().port(),
                                "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body,
                                60000));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Number("exception_info.function_count"), kCount);
    EXPECT_EQ(cJSON_GetArraySize(reply.At("exception_info.runtime_functions")), static_cast<int>(kCount));
    // The last entry has the index 299999. Checking it shows that the end of the reply arrived and
    // that indexes stay right over the whole table.
    EXPECT_EQ(reply.Number("exception_info.runtime_functions.299999.begin_address_rva_dec"), 0x100000 + 16 * 299999);
    EXPECT_EQ(reply.Text("exception_info.runtime_functions.299999.unwind_flags_desc"), "No handler");
}

// ARM64 files keep 8-byte records: packed unwind data (flag 1, or 2 for a
// fragment), the RVA of an .xdata record (flag 0; both counts 0 means a second
// word with the extended counts), or the reserved flag 3. Another machine than
// AMD64 and ARM64 gets a reason.
TEST(ExceptionTable, Arm64RecordsAndOtherMachines) {
    PeBuilder pe = TwoSections();
    pe.file.Machine = 0xAA64;
    // Built from the low bits up: flag 1, length 0x10 words (0x40 bytes), reg_f 2, reg_i 3, one
    // bit for homed parameters, cr 3, and a frame size of 5 units of 16 bytes, which the reply
    // shows as 80.
    const uint32_t packed = 1 | 0x10 << 2 | 2 << 13 | 3 << 16 | 1 << 20 | 3 << 21 | 5u << 23;
    // Each row is a start address and its unwind word. In the fourth, flag 2 goes with a length of
    // 4 words (16 bytes); the fifth has only the reserved flag, and the last points to no section.
    const uint32_t records[][2] = {{0x1000, packed}, {0x1100, 0x2100}, {0x1200, 0x2110}, {0x1300, 2 | 4 << 2},
                                   {0x1400, 3},      {0x1500, 0x9000}};
    for (uint32_t i = 0; i < std::size(records); ++i) {
        pe.PutU32AtRva(0x2000 + 8 * i, records[i][0]);
        pe.PutU32AtRva(0x2004 + 8 * i, records[i][1]);
    }
    // The length counts 4-byte instructions: 0x20 gives 128 bytes. The epilog count starts at bit
    // 22 and the code words at bit 27.
    pe.PutU32AtRva(0x2100, 0x20 | 1 << 20 | 1 << 22 | 2u << 27);  // 128 bytes, X, one epilog, two code words
    pe.PutU32AtRva(0x2110, 0x2);                                  // 8 bytes, counts in the next word
    // In the extension word the low 16 bits are the epilog count, 0x123, and the code words start
    // at bit 16, 0x45. Both are too large for the 5-bit fields of the first word.
    pe.PutU32AtRva(0x2114, 0x123 | 0x45 << 16);
    pe.SetDirectory(kDirException, 0x2000, static_cast<uint32_t>(8 * std::size(records)));
    Open(pe);
    // Builds the fields that all six records begin with, whatever their flag; the rest is added
    // for each kind.
    const auto head = [](uint64_t index, uint32_t begin, uint32_t data, uint32_t flag, const char* text) {
        return Join({F("function_index", N(index)), HD("begin_address_rva", begin), HD("unwind_data", data),
                     F("unwind_flag", N(flag)), F("unwind_flag_desc", S(text))});
    };
    // The version and the single-epilog bit are fixed at 0 and false because neither .xdata record
    // above sets them.
    const auto unpacked = [&](uint64_t index, uint32_t begin, uint32_t xdata, uint32_t length, bool x,
                              uint32_t epilogs, uint32_t words) {
        return Obj({head(index, begin, xdata, 0, "Unpacked (.xdata record)"), HD("unwind_info_rva", xdata),
                    HD("end_address_rva", begin + length), HD("function_length", length), F("unwind_version", N(0)),
                    F("exception_data", B(x)), F("single_epilog", B(false)), F("epilog_count", N(epilogs)),
                    F("code_words", N(words))});
    };
    const std::string expected = Reply(
        true,
        Obj({F("message", S("Exception table parsed successfully")),
             F("exception_info",
               Obj({F("function_count", N(6)), HD("exception_dir_rva", 0x2000), HD("exception_dir_foa", 0x600),
                    HD("exception_dir_size", 48),
                    F("runtime_functions",
                      Arr({Obj({head(1, 0x1000, packed, 1, "Packed"), HD("end_address_rva", 0x1040),
                                HD("function_length", 0x40), F("reg_f", N(2)), F("reg_i", N(3)),
                                F("homes_parameters", B(true)), F("cr", N(3)), HD("frame_size", 80)}),
                           unpacked(2, 0x1100, 0x2100, 128, true, 1, 2), unpacked(3, 0x1200, 0x2110, 8, false, 0x123, 0x45),
                           Obj({head(4, 0x1300, 2 | 4 << 2, 2, "Packed, a fragment without prolog or epilog"),
                                HD("end_address_rva", 0x1310), HD("function_length", 16), F("reg_f", N(0)),
                                F("reg_i", N(0)), F("homes_parameters", B(false)), F("cr", N(0)), HD("frame_size", 0)}),
                           Obj({head(5, 0x1400, 3, 3, "Reserved (flag 3)")}),
                           Obj({head(6, 0x1500, 0x9000, 0, "Unpacked (.xdata record)"), HD("unwind_info_rva", 0x9000),
                                F("unwind_reason",
                                  S("The unwind information lies in no section or outside the file"))})}))}))}));
    EXPECT_EQ(WithoutTimestamp(Call("ExceptionTable").body), expected);

    // The table stays as it was, so the machine type alone causes the refusal.
    pe.file.Machine = 0x01C4;  // ARMNT
    Open(pe);
    EXPECT_EQ(WithoutTimestamp(Call("ExceptionTable").body),
              ErrorReply("The exception table of Machine 0x000001c4 is not decoded (its records are read for AMD64 "
                         "and ARM64 files)"));
}

TEST(ExceptionTable, HostileTables) {
    PeBuilder past = TwoSections();
    // Offset 0x9F4 leaves 12 bytes, room for exactly one AMD64 entry. The directory is refused all
    // the same, and no partial list is given.
    past.SetDirectory(kDirException, 0x23F4, 24);
    Open(past);
    EXPECT_EQ(WithoutTimestamp(Call("ExceptionTable").body),
              ErrorReply("Truncated PE structure: exception directory at file offset 0x000009f4 needs 24 bytes, file "
                         "size is 2560"));

    // More entries than one reply can carry: refused before any text is written.
    constexpr uint32_t kTableBytes = 1400000 * 12;
    PeBuilder huge;
    // The section really holds all 16,800,000 bytes, so the number of entries is the reason for
    // the refusal and not a truncated file.
    huge.AddSection(".pdata", 0x1000, kTableBytes, 0x400, kTableBytes, 0x40000040);
    huge.SetDirectory(kDirException, 0x1000, kTableBytes);
    Open(huge);
    EXPECT_EQ(WithoutTimestamp(Call("ExceptionTable").body),
              ErrorReply("The exception table has more entries than one reply can carry"));
}

}  // namespace

// Identify: byte-built shapes of each trait firing its rule and only its
// rule, the overlay typed, hostile shapes answered; programs built in the test
// setup (MinGW-w64 GCC x86-64 and i686, clang with lld, Go amd64 and 386,
// NSIS stubs, mcs) and the real-world files checked against independent
// readings: the tools' own version output, `go version`, libmagic (`file`),
// pefile's Rich header and linker version, and pev's `pepack`.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>

#include "support/command.h"
#include "support/npm_corpus.h"
#include "support/pe_builder.h"
#include "support/server_process.h"
#include "support/target_platform.h"

using namespace tarnwick::test;

namespace {

// The process starts on the first call and lives until the test program exits, so the tests below
// share one server and its open file. An answer concerns the file opened last: a test that calls
// the server directly depends on the call made just before it.
ServerProcess& Server() {
    static ServerProcess server({"--pe32"});
    return server;
}

// Copies share one parsed tree through the shared_ptr, so a Reply can be returned by value. The
// cJSON pointers that info() and FindPath give point into that tree and must not outlive the last
// copy.
struct Reply {
    std::shared_ptr<cJSON> json;
    const cJSON* info() const { return FindPath(json.get(), "result.identify_info"); }
    // "name|version|variant" of each detection, null fields as "-".
    std::vector<std::string> Detections() const {
        // A missing list gives the same empty vector as an empty one, so comparing with {} does
        // not show that the list was there. The shape test therefore also requires detection_count
        // to be a number.
        std::vector<std::string> out;
        const cJSON* list = FindPath(info(), "detections");
        for (const cJSON* d = list ? list->child : nullptr; d; d = d->next) {
            auto field = [&](const char* key) {
                const cJSON* item = cJSON_GetObjectItemCaseSensitive(d, key);
                return cJSON_IsString(item) ? std::string(item->valuestring) : std::string("-");
            };
            out.push_back(field("name") + "|" + field("version") + "|" + field("variant"));
        }
        return out;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const std::string& d : Detections()) out.push_back(d.substr(0, d.find('|')));
        return out;
    }
    // Keeps three outcomes apart: a string gives its text, a JSON null gives "null", and a missing
    // item or one of another type, such as a number, gives "<absent>". The overlay test relies on
    // "null" for bytes of no known format.
    std::string Text(const std::string& path) const {
        const cJSON* item = FindPath(info(), path);
        return cJSON_IsString(item) ? item->valuestring : cJSON_IsNull(item) ? "null" : "<absent>";
    }
};

// Open has to come before Identify, which takes no path of its own. Both status checks are
// EXPECTs, so a failed call is recorded and the body is still parsed; the caller's comparisons
// then run on whatever came back.
Reply Identify(const std::string& path) {
    EXPECT_EQ(Server().Call("Open", {path}).status, 200) << path;
    const HttpResponse reply = Server().Call("Identify");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return {std::shared_ptr<cJSON>(cJSON_Parse(reply.body.c_str()), cJSON_Delete)};
}

// A literal becomes a std::string up to its first zero byte, so patterns that need zeros get them
// from Concat, as Bytes{0} or Bytes(n, 0). A \x escape swallows any hex digit that follows, hence
// split literals such as "\x87" "eVx": unsplit, the "e" would belong to the escape.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Widens by adding a zero byte after each character, which is right for ASCII text alone: "NSIS"
// becomes 4E 00 53 00 49 00 53 00.
Bytes Utf16(const std::string& text) {
    Bytes out;
    for (char c : text) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
    return out;
}
// Mind the brackets in the arguments: Bytes(24, 0) is twenty-four zero bytes, while Bytes{0, 4} is
// the two bytes 0 and 4.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr uint32_t kCode = 0x60000020;
constexpr uint64_t kTextRaw = 0x400;  // the raw data of the shapes' one section

// An AMD64 image with one section at RVA 0x1000 (raw 0x400, 0x400 bytes) and
// the entry point at its start; linker version 14.30 without a Rich header,
// which no rule names.
PeBuilder Shape(const std::string& section = ".text") {
    PeBuilder b;
    // These numbers fix the offsets the tests expect. RVA 0x1000 + n lies at file offset 0x400 +
    // n, and the raw data ends at 0x400 + 0x400 = 0x800, where appended overlay bytes begin.
    b.AddSection(section, 0x1000, 0x1000, kTextRaw, 0x400, kCode);
    b.optional.SizeOfImage = 0x2000;
    return b;
}

// A Rich header in the DOS stub: one tool entry (product 0x0104, build 33135,
// 5 objects) and the import count, masked with a key.
void AddRichHeader(PeBuilder& b) {
    constexpr uint32_t kKey = 0x1A2B3C4D;
    // Moves the PE headers back to make room: the Rich header takes 8 masked words, the closing
    // word and the key, 40 bytes in all, from 0x80 to 0xA8. It has to end before e_lfanew.
    b.dos.e_lfanew = 0x100;
    // The start marker, three zero words of padding, then pairs of (product << 16 | build) and
    // object count. The tool's pair begins at word 6, so at file offset 0x80 + 6 * 4 = 0x98, the
    // offset the evidence test expects.
    const uint32_t clear[] = {0x536E6144, 0, 0, 0, 0x00010000, 7, (0x0104u << 16) | 33135u, 5};
    Bytes bytes;
    for (uint32_t v : clear) {
        const Bytes le = LittleEndian(v ^ kKey, 4);
        bytes.insert(bytes.end(), le.begin(), le.end());
    }
    // The closing word and the key stay unmasked: a reader finds the word, takes the key after it
    // and undoes the XOR on the words before.
    bytes = Concat({bytes, Text("Rich"), LittleEndian(kKey, 4)});
    b.Patch(0x80, bytes);
}

// `make` changes the builder before the image is built; `overlay` is appended to the finished
// bytes. `expected` is compared as a whole vector, so an extra detection fails as surely as a
// missing one.
struct ShapeCase {
    const char* label;
    std::function<void(PeBuilder&)> make;
    Bytes overlay;
    std::vector<std::string> expected;  // "name|version|variant"
};

// The inline form of the build information: 14 bytes of magic, the bytes 8 and 2, zeros up to 32,
// then a length byte and the version. "go1.21.5" is stored as 8 followed by its 8 characters, 41
// bytes in total. One length byte serves for versions below 128 characters.
Bytes GoBuildInfo(const std::string& version) {
    Bytes header = Text("\xff Go buildinf:");
    header.insert(header.end(), {8, 2});
    header.resize(32, 0);
    header.push_back(static_cast<uint8_t>(version.size()));
    return Concat({header, Text(version)});
}

// Forty hex digits, the length of a full commit hash. The counterpart is "/rustc/xyz/" in the
// cut-short test, which must yield no detection.
const std::string kCommit = "90b35a6239c3d8bdabc530a6a0816f7ff89a0aaf";

// Each case starts from a fresh Shape(), which by itself yields nothing, so whatever is detected
// comes from the case's own change. Where a section name is overwritten, memcpy copies exactly 8
// bytes: shorter names are padded with zeros, and a full 8-character name has no terminator in the
// header.
std::vector<ShapeCase> ShapeCases() {
    return {
        {"nothing", [](PeBuilder&) {}, {}, {}},
        {"msvc",
         [](PeBuilder& b) {
             // Two traits for one detection: the Rich header gives the build and the linker
             // version becomes 14.38. The plain shape's 14.30 without a Rich header matches no
             // rule, as the "nothing" case shows.
             AddRichHeader(b);
             b.optional.MinorLinkerVersion = 38;
         },
         {},
         {"Microsoft Visual C++|Visual Studio 2022|-"}},
        {"gnu_ld",
         [](PeBuilder& b) {
             b.optional.MajorLinkerVersion = 2;
             b.optional.MinorLinkerVersion = 41;
         },
         {},
         {"GNU ld|2.41|-"}},
        {"lld", [](PeBuilder& b) { b.optional.MinorLinkerVersion = 0; }, {}, {"LLVM lld|-|-"}},
        {"gcc", [](PeBuilder& b) { b.Patch(kTextRaw + 0x100, Text("GCC: (GNU) 13.2.0")); }, {},
         {"MinGW-w64 GCC|13.2.0|-"}},
        {"go", [](PeBuilder& b) { b.Patch(kTextRaw + 0x40, GoBuildInfo("go1.21.5")); }, {}, {"Go|go1.21.5|-"}},
        {"rust",
         [](PeBuilder& b) { b.Patch(kTextRaw + 0x40, Text("/rustc/" + kCommit + "/library/core/src/panicking.rs")); },
         {},
         {"Rust|rustc commit " + kCommit + "|-"}},
        {"dotnet",
         [](PeBuilder& b) {
             // Data directory 14 points at a 72-byte CLI header, RVA 0x1100 being file offset
             // 0x500. The writes follow its layout: its own size at +0, the runtime version 2.5 at
             // +4, the metadata root's RVA and size at +8 and +12, the flags at +16. A reader must
             // follow +8 to 0x1200 to find the version.
             b.SetDirectory(14, 0x1100, 72);
             b.PutU32AtRva(0x1100, 72);
             b.PutU16AtRva(0x1104, 2);
             b.PutU16AtRva(0x1106, 5);
             b.PutU32AtRva(0x1108, 0x1200);
             b.PutU32AtRva(0x110C, 0x40);
             b.PutU32AtRva(0x1110, 1);
             b.PutU32AtRva(0x1200, 0x424A5342);
             b.PutU16AtRva(0x1204, 1);
             b.PutU16AtRva(0x1206, 1);
             // The length of the version field, which the metadata format pads to a multiple of 4:
             // "v4.0.30319" has 10 characters, 11 with its terminator, so 12. The string itself
             // starts 16 bytes into the root, at 0x1210.
             b.PutU32AtRva(0x120C, 12);
             b.PutStringAtRva(0x1210, "v4.0.30319");
         },
         {},
         {".NET|v4.0.30319|-"}},
        {"nsis", [](PeBuilder& b) { b.Patch(kTextRaw + 0x40, Utf16("NSIS Error")); },
         Concat({Bytes(4, 0), Text("\xEF\xBE\xAD\xDENullsoftInst"), Bytes(16, 0)}), {"NSIS|-|Unicode"}},
        {"inno_setup", [](PeBuilder& b) { b.Patch(kTextRaw + 0x40, Text("rDlPtS02\x87" "eVx")); },
         Text("Inno Setup Setup Data (6.2.0) (u)"), {"Inno Setup|6.2.0|Unicode"}},
        {"upx",
         [](PeBuilder& b) {
             std::memcpy(b.sections[0].Name, "UPX1\0\0\0", 8);
             // Placed in the gap between the headers and the raw data: 13 bytes from 0x3E0 end
             // before 0x400. The version text and its zero take 5 bytes, so the magic lands at
             // 0x3E5, the offset in the evidence. Of the bytes after it, 14 is the header version
             // and 36 the format.
             b.Patch(0x3E0, Concat({Text("4.02"), Bytes{0}, Text("UPX!"), Bytes{14, 36, 8, 7}}));
         },
         {},
         {"UPX|4.02|win64/pe"}},
        {"upx_entry", [](PeBuilder& b) { b.Patch(kTextRaw, {0x60, 0xBE, 0, 0x10, 0x40, 0, 0x8D, 0xBE}); }, {},
         {"UPX|-|-"}},
        {"mpress", [](PeBuilder& b) { std::memcpy(b.sections[0].Name, ".MPRESS1", 8); }, {}, {"MPRESS|-|-"}},
        {"aspack_section", [](PeBuilder& b) { std::memcpy(b.sections[0].Name, ".aspack\0", 8); }, {},
         {"ASPack|-|-"}},
        {"aspack_entry", [](PeBuilder& b) { b.Patch(kTextRaw, {0x60, 0xE8, 3, 0, 0, 0, 0xE9, 0xEB}); }, {},
         {"ASPack|-|-"}},
        {"pecompact_section", [](PeBuilder& b) { std::memcpy(b.sections[0].Name, "PEC2TO\0\0", 8); }, {},
         {"PECompact|-|-"}},
        {"pecompact_entry",
         [](PeBuilder& b) { b.Patch(kTextRaw, {0xB8, 1, 2, 3, 4, 0x50, 0x64, 0xFF, 0x35, 0, 0, 0, 0}); },
         {},
         {"PECompact|-|-"}},
        {"themida", [](PeBuilder& b) { std::memcpy(b.sections[0].Name, ".themida", 8); }, {},
         {"Themida/WinLicense|-|-"}},
        {"vmprotect", [](PeBuilder& b) { std::memcpy(b.sections[0].Name, ".vmp0\0\0\0", 8); }, {},
         {"VMProtect|-|-"}},
        {"sfx_7zip", [](PeBuilder&) {}, Concat({Text("7z\xBC\xAF\x27\x1C"), Bytes{0, 4}, Bytes(24, 0)}),
         {"7-Zip SFX|-|7z archive format 0.4"}},
        {"sfx_7zip_config", [](PeBuilder&) {},
         Concat({Text(";!@Install@!UTF-8!\nTitle=\"x\"\n;!@InstallEnd@!7z\xBC\xAF\x27\x1C"), Bytes{0, 4}}),
         {"7-Zip SFX|-|7z archive format 0.4"}},
        {"sfx_winrar", [](PeBuilder&) {}, Concat({Text("Rar!\x1A\x07\x01"), Bytes{0}, Bytes(16, 0)}),
         {"WinRAR SFX|-|RAR 5.0 archive"}},
        {"wix_burn", [](PeBuilder& b) { std::memcpy(b.sections[0].Name, ".wixburn", 8); }, {},
         {"WiX Burn bundle|-|-"}},
        {"delphi", [](PeBuilder& b) { b.Patch(kTextRaw + 0x40, Utf16("PACKAGEINFO")); }, {},
         {"Delphi/C++Builder|-|-"}},
    };
}

// The order matters: changes first, then Build(), then the overlay, which thus starts right after
// the section's raw data. The label in the file name keeps the cases' files apart and shows which
// shape a kept file holds.
std::string WriteShape(const ShapeCase& c) {
    PeBuilder b = Shape();
    c.make(b);
    return WriteTempFile(Concat({b.Build(), c.overlay}), std::string("shape_") + c.label + ".exe");
}

TEST(Identify, EachTraitFiresItsRuleAndOnlyItsRule) {
    for (const ShapeCase& c : ShapeCases()) {
        SCOPED_TRACE(c.label);
        const Reply reply = Identify(WriteShape(c));
        EXPECT_EQ(reply.Detections(), c.expected);
        const cJSON* count = FindPath(reply.info(), "detection_count");
        ASSERT_TRUE(cJSON_IsNumber(count));
        EXPECT_EQ(count->valuedouble, static_cast<double>(c.expected.size()));
    }
}

TEST(Identify, EvidenceNamesWhatWasSeenAndWhere) {
    const std::vector<ShapeCase> cases = ShapeCases();
    // Returns a copy of the case. An unknown label throws, which fails the test rather than
    // letting it continue with a wrong shape.
    auto find = [&](const std::string& label) {
        for (const ShapeCase& c : cases)
            if (c.label == label) return c;
        throw std::runtime_error(label);
    };
    const Reply upx = Identify(WriteShape(find("upx")));
    EXPECT_EQ(upx.Text("detections.0.kind"), "packer");
    EXPECT_EQ(upx.Text("detections.0.rule"), "upx");
    EXPECT_NE(upx.Text("detections.0.source").find("UPX"), std::string::npos);
    EXPECT_EQ(upx.Text("detections.0.evidence.0.trait"), "header_record");
    EXPECT_EQ(upx.Text("detections.0.evidence.0.seen"),
              "UPX pack header \"UPX!\": header version 14, format 36 (win64/pe)");
    // The version text at 0x3E0 and its zero come first, so the magic is at 0x3E0 + 5. The order
    // of the evidence is part of the expectation too: the header record precedes the section name.
    EXPECT_EQ(upx.Text("detections.0.evidence.0.offset_hex"), "0x000003e5");
    EXPECT_EQ(upx.Text("detections.0.evidence.1.trait"), "section_name");
    EXPECT_EQ(upx.Text("detections.0.evidence.1.seen"), "section 1 named \"UPX1\"");

    const Reply msvc = Identify(WriteShape(find("msvc")));
    EXPECT_EQ(msvc.Text("detections.0.evidence.0.seen"),
              "Rich header newest tool: product 0x00000104, build 33135, 5 objects");
    EXPECT_EQ(msvc.Text("detections.0.evidence.0.offset_hex"), "0x00000098");
    EXPECT_EQ(msvc.Text("detections.0.evidence.1.seen"), "optional header linker version 14.38");

    const Reply aspack = Identify(WriteShape(find("aspack_entry")));
    EXPECT_EQ(aspack.Text("detections.0.evidence.0.seen"), "entry point bytes 60 E8 03 00 00 00 E9 EB");
    // The entry point is at RVA 0x1000, the start of the section, so the evidence gives file
    // offset 0x400 and not the RVA.
    EXPECT_EQ(aspack.Text("detections.0.evidence.0.offset_hex"), "0x00000400");

    const Reply nothing = Identify(WriteShape(find("nothing")));
    EXPECT_EQ(nothing.Text("overlay.reason"),
              "No overlay (the file ends where its headers, sections and data directories end)");
    // Asks again without opening anything, so it must directly follow the Identify of the
    // "nothing" shape. The raw body shows what the parsed helpers hide: the list is present as []
    // and not null or left out.
    const HttpResponse raw = Server().Call("Identify");
    EXPECT_NE(raw.body.find("\"detection_count\":0,\"detections\":[]"), std::string::npos) << raw.body;
    EXPECT_NE(raw.body.find("\"message\":\"Identification completed, nothing recognised\""), std::string::npos);
}

TEST(Identify, OverlayIsTypedByItsFirstBytes) {
    const struct {
        Bytes overlay;
        const char* format;
    } cases[] = {
        {Concat({Bytes(4, 0), Text("\xEF\xBE\xAD\xDENullsoftInst")}), "NSIS data"},
        {Text("zlb\x1A" "abcd"), "Inno Setup data"},
        {Text("PK\x03\x04" "abcd"), "ZIP archive"},
        {Concat({Text("MSCF"), Bytes(8, 0)}), "CAB archive"},
        {Concat({Text("Rar!\x1A\x07"), Bytes{0}, Text("abc")}), "RAR archive"},
        {Text("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), "OLE compound file (MSI)"},
        {Text("MZ\x90\x00"), "PE file"},
        {Text("just some bytes"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format ? c.format : "unknown");
        const Reply reply = Identify(WriteTempFile(Concat({Shape().Build(), c.overlay})));
        EXPECT_EQ(reply.Text("overlay.format"), c.format ? c.format : "null");
        EXPECT_EQ(reply.Text("overlay.overlay_offset_hex"), "0x00000800");
    }
    // The certificate table's slot holds a file offset: an overlay that is the signature.
    PeBuilder signed_shape = Shape();
    // Unlike the other directories, this one is not an RVA: 0x800 is the file offset at which the
    // section's raw data ends, and 16 is the size of what the next line appends there.
    signed_shape.SetDirectory(4, 0x800, 16);
    // A certificate entry's header, little-endian: length 16, revision 0x0200, type 2, followed by
    // 8 bytes of content. The length equals the directory's size, and first_bytes shows these 16
    // bytes as 32 hex digits.
    const Reply reply = Identify(WriteTempFile(Concat({signed_shape.Build(), Bytes{16, 0, 0, 0, 0, 2, 2, 0}, Bytes(8, 0)})));
    EXPECT_EQ(reply.Text("overlay.format"), "Authenticode signature (certificate table)");
    EXPECT_EQ(reply.Text("overlay.first_bytes"), "10000000000202000000000000000000");
}

TEST(Identify, StructuresCutShortOrOutsideTheFileAreAnsweredNotRead) {
    // Go build information cut by the end of the file: the header is seen, no version.
    PeBuilder go = Shape();
    // The file ends at 0x7F0 and the 16 bytes of magic and flags are patched in at 0x7E0, so they
    // fit exactly. The length byte would be 32 bytes into the structure, past the end of the file.
    go.file_size = static_cast<int64_t>(kTextRaw + 0x3F0);
    go.Patch(kTextRaw + 0x3F0 - 16, Text("\xff Go buildinf:\x08\x02"));
    EXPECT_EQ(Identify(WriteTempFile(go.Build())).Detections(), std::vector<std::string>{"Go|-|-"});
    // Old-style Go build information whose string pointer leads outside the image.
    PeBuilder old_go = Shape();
    // With a second flag byte of 0 the structure holds pointers in place of inline text. The
    // pointer, 8 bytes wide as the first flag byte says, leads far outside the image, so the
    // version stays null while Go is still named.
    old_go.Patch(kTextRaw + 0x40, Concat({Text("\xff Go buildinf:"), Bytes{8, 0}, LittleEndian(0xFFFFFFFF0000ull, 8)}));
    EXPECT_EQ(Identify(WriteTempFile(old_go.Build())).Detections(), std::vector<std::string>{"Go|-|-"});
    // A CLI header whose metadata root lies outside every section: the header alone.
    PeBuilder dotnet = Shape();
    dotnet.SetDirectory(14, 0x1100, 72);
    dotnet.PutU32AtRva(0x1108, 0x9000);
    EXPECT_EQ(Identify(WriteTempFile(dotnet.Build())).Detections(), std::vector<std::string>{".NET|-|-"});
    // A CLI header slot beyond the file: nothing to read, nothing claimed.
    PeBuilder outside = Shape();
    // RVA 0x1800 needs the enlarged raw size of the next line to be covered by the section at all.
    // It then maps to file offset 0x400 + 0x800 = 0xC00, beyond the file's end at 0x900, so it is
    // the missing bytes that are tested, not a failed RVA lookup.
    outside.SetDirectory(14, 0x1800, 72);
    outside.sections[0].SizeOfRawData = 0x1000;
    outside.file_size = 0x900;
    EXPECT_EQ(Identify(WriteTempFile(outside.Build())).Detections(), std::vector<std::string>{});
    // "UPX!" as the last bytes of the file: the magic without its fields is no header.
    PeBuilder upx = Shape();
    // The file ends at 0x600 and the magic fills its last 4 bytes, from 0x5FC, leaving nothing for
    // the version and format fields that follow it.
    upx.file_size = static_cast<int64_t>(kTextRaw + 0x200);
    upx.Patch(kTextRaw + 0x200 - 4, Text("UPX!"));
    EXPECT_EQ(Identify(WriteTempFile(upx.Build())).Detections(), std::vector<std::string>{});
    // "/rustc/" without a commit, many times: no claim.
    PeBuilder rust = Shape();
    std::string paths;
    // Forty copies of 11 characters make 440 bytes, which fit the section's 0x400.
    for (int i = 0; i < 40; ++i) paths += "/rustc/xyz/";
    rust.Patch(kTextRaw, Text(paths));
    EXPECT_EQ(Identify(WriteTempFile(rust.Build())).Detections(), std::vector<std::string>{});
    EXPECT_EQ(Server().Call("Identify", {"extra"}).status, 400);
}

// ---- Programs built here ---------------------------------------------------------

struct Built {
    std::string dir;
    // Holds the command and output of the steps that failed; it stays empty when all went well.
    std::string log;
    bool ok = false;
};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

const Built& Programs() {
    // The static runs the builds once, on first use, and both tests that need the programs share
    // the result. A failed step clears `ok` but does not stop the later ones, so one run logs all
    // the failures.
    static const Built built = [] {
        Built b;
        b.dir = TempDir() + "/identify_programs";
        std::filesystem::create_directories(b.dir);
        std::ofstream(b.dir + "/hello.c") << "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n";
        std::ofstream(b.dir + "/main.go") << "package main\nimport \"os\"\nfunc main() { os.Stdout.WriteString(\"hi\\n\") }\n";
        std::ofstream(b.dir + "/hello.cs") << "class P { static void Main() { System.Console.WriteLine(\"hi\"); } }\n";
        const std::pair<const char*, const char*> stubs[] = {
            {"ansi", "x86-ansi"}, {"unicode", "x86-unicode"}, {"amd64", "amd64-unicode"}};
        for (const auto& [name, target] : stubs)
            std::ofstream(b.dir + "/nsis_" + name + ".nsi")
                << "Target " << target << "\nOutFile \"nsis_" << name << ".exe\"\nSection\nSectionEnd\n";
        // The inner command asks GCC where its libgcc is and passes that directory to the linker,
        // so clang links against the libraries of the installed MinGW-w64 GCC. That is also how
        // GCC's own strings get into clang64.exe.
        const std::string clang = "clang --target=x86_64-w64-mingw32 -fuse-ld=lld -L\"$(dirname \"$("
                                  "x86_64-w64-mingw32-gcc -print-libgcc-file-name)\")\"";
        // $PWD is the build directory, since each step begins with a cd into it; the caches stay
        // there and not in the user's home. GOFLAGS is emptied so that the caller's settings do
        // not change the build. The trailing blank is needed, as GOARCH is appended directly.
        const std::string go = "GOCACHE=\"$PWD/gocache\" GOPATH=\"$PWD/gopath\" GO111MODULE=off GOFLAGS= GOOS=windows ";
        const std::string steps[] = {
            "x86_64-w64-mingw32-gcc -O1 -o gcc64.exe hello.c",
            "i686-w64-mingw32-gcc -O1 -o gcc32.exe hello.c",
            clang + " -o clang64.exe hello.c",
            go + "GOARCH=amd64 go build -o go64.exe main.go",
            go + "GOARCH=386 go build -o go32.exe main.go",
            "makensis -V1 nsis_ansi.nsi && makensis -V1 nsis_unicode.nsi && makensis -V1 nsis_amd64.nsi",
            "mcs -out:dotnet.exe hello.cs",
        };
        b.ok = true;
        for (const std::string& step : steps) {
            const CommandResult r = RunCommand("cd \"" + b.dir + "\" && " + step + " 2>&1");
            if (r.status != 0) {
                b.ok = false;
                b.log += step + ":\n" + r.output;
            }
        }
        return b;
    }();
    return built;
}

// Standard error is merged in, so a failing tool's message becomes the text that is compared and
// shows in the failure.
std::string Tool(const std::string& command) { return FirstLine(RunCommand(command + " 2>&1").output); }

// The part of `text` after its last blank.
std::string LastWord(const std::string& text) { return text.substr(text.rfind(' ') + 1); }

TEST(Identify, ProgramsBuiltHereAgreeWithTheToolsThatBuiltThem) {
    const Built& built = Programs();
    ASSERT_TRUE(built.ok) << built.log;
    // Takes a major version of two digits: "13.2.0" or "13-win32" both give "13". It is matched as
    // a prefix further down, because the string inside the program may state the version in more
    // detail.
    const std::string gcc_major = Tool("x86_64-w64-mingw32-gcc -dumpversion").substr(0, 2);
    const std::string ld64 = LastWord(Tool("x86_64-w64-mingw32-ld --version"));
    const std::string ld32 = LastWord(Tool("i686-w64-mingw32-ld --version"));
    const std::string nsis = Tool("makensis -VERSION").substr(1);  // "v3.08-..."
    const std::pair<const char*, std::string> mingw[] = {{"gcc64.exe", ld64}, {"gcc32.exe", ld32}};
    for (const auto& [file, ld] : mingw) {
        SCOPED_TRACE(file);
        const std::vector<std::string> d = Identify(built.dir + "/" + file).Detections();
        // Exactly two detections, the compiler before the linker. This is an ASSERT because the
        // next lines index both.
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].rfind("MinGW-w64 GCC|" + gcc_major, 0), 0u) << d[0];
        EXPECT_EQ(d[1], "GNU ld|" + ld + "|-");
    }
    // clang's objects keep no compiler string in COFF; the CRT's GCC objects and lld's linker version show.
    const std::vector<std::string> clang = Identify(built.dir + "/clang64.exe").Names();
    EXPECT_EQ(clang, (std::vector<std::string>{"MinGW-w64 GCC", "LLVM lld"}));
    for (const char* go : {"go64.exe", "go32.exe"}) {
        const std::string path = built.dir + "/" + go;
        const std::string version = LastWord(Tool("go version " + path));
        EXPECT_EQ(Identify(path).Detections(), std::vector<std::string>{"Go|" + version + "|-"}) << go;
    }
    const std::pair<const char*, const char*> installers[] = {
        {"nsis_ansi.exe", "ANSI"}, {"nsis_unicode.exe", "Unicode"}, {"nsis_amd64.exe", "Unicode"}};
    for (const auto& [file, variant] : installers) {
        SCOPED_TRACE(file);
        const std::string path = built.dir + "/" + file;
        if (std::string(file) != "nsis_amd64.exe")  // libmagic knows the 32-bit stubs only
            EXPECT_NE(Tool("file -b " + path).find("Nullsoft Installer"), std::string::npos);
        const Reply reply = Identify(path);
        const std::vector<std::string> d = reply.Detections();
        // Guards back() on an empty vector. The installer is looked for at the end of the list
        // because detections for the stub itself may come before it.
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d.back(), "NSIS|" + nsis + "|" + variant);
        EXPECT_EQ(reply.Text("overlay.format"), "NSIS data");
    }
    const std::string dotnet = built.dir + "/dotnet.exe";
    EXPECT_NE(Tool("file -b " + dotnet).find("Mono/.Net assembly"), std::string::npos);
    // Reads the version by the path the "dotnet" shape lays out: the metadata root's RVA at +8 of
    // the CLI header, the length at +12 of the root, the text at +16, cut at its first zero. The
    // four backslashes shrink twice, in the C++ literal and in the shell's double quotes, so that
    // Python sees b'\0'.
    const std::string metadata_version = Tool(
        "/usr/bin/python3 -c \"import pefile,struct,sys; pe=pefile.PE(sys.argv[1]); "
        "c=pe.OPTIONAL_HEADER.DATA_DIRECTORY[14]; d=pe.__data__; o=pe.get_offset_from_rva(c.VirtualAddress); "
        "m=pe.get_offset_from_rva(struct.unpack_from('<I', d, o + 8)[0]); n=struct.unpack_from('<I', d, m + 12)[0]; "
        "print(d[m + 16:m + 16 + n].split(b'\\\\0')[0].decode())\" " + dotnet);
    EXPECT_EQ(Identify(dotnet).Detections(), std::vector<std::string>{".NET|" + metadata_version + "|-"});
}

// ---- The real-world corpus ---------------------------------------------------------

// For one file: what libmagic, pefile and pepack say that Identify must agree with.
constexpr char kIndependentScript[] = R"PY(
import subprocess, sys
import pefile
path = sys.argv[1]
pe = pefile.PE(path)
rich = pe.parse_rich_header()
builds = [(rich["values"][i] & 0xFFFF) for i in range(0, len(rich["values"]), 2) if rich["values"][i] >> 16 >= 2] if rich else []
print("rich\t%s" % (max(builds) if builds else "-"))
print("pe32plus\t%d" % (pe.OPTIONAL_HEADER.Magic == 0x20B))
print("linker\t%d.%d" % (pe.OPTIONAL_HEADER.MajorLinkerVersion, pe.OPTIONAL_HEADER.MinorLinkerVersion))
print("magic\t" + subprocess.run(["file", "-b", path], capture_output=True, text=True).stdout.strip())
out = subprocess.run(["pepack", path], capture_output=True, text=True).stdout
print("pepack\t" + out.split(":", 1)[1].strip() if ":" in out else "pepack\t-")
)PY";

// libmagic's and pepack's names for what a rule names.
struct IndependentName {
    const char* theirs;
    const char* ours;
    bool pe32_only;  // libmagic and pepack know it in PE32 files only
};
const IndependentName kIndependentNames[] = {
    {"Nullsoft", "NSIS", true},          {"Inno Setup", "Inno Setup", false}, {"UPX", "UPX", false},
    {".Net", ".NET", false},             {".NET", ".NET", false},             {"ASPack", "ASPack", false},
    {"PECompact", "PECompact", false},   {"MPRESS", "MPRESS", false},
    {"Themida", "Themida/WinLicense", false}, {"VMProtect", "VMProtect", false},
};

// Checks `path` against the independent readings; returns Identify's list for the log.
std::string CrossCheck(const std::string& path) {
    const std::string script = WriteTempText(kIndependentScript, "identify_independent.py");
    // A key the script never printed reads as an empty string, not "-". If the script fails, the
    // Rich header checks below therefore fail as well, so a broken reading does not pass for
    // agreement.
    std::map<std::string, std::string> seen;
    for (const std::string& line : Lines(RunCommand("/usr/bin/python3 " + script + " " + path).output))
        if (const size_t tab = line.find('\t'); tab != std::string::npos) seen[line.substr(0, tab)] = line.substr(tab + 1);
    const Reply reply = Identify(path);
    const std::vector<std::string> names = reply.Names();
    auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    std::string log;
    for (const std::string& d : reply.Detections()) log += (log.empty() ? "" : ", ") + d;
    SCOPED_TRACE(path + ": " + log);
    // A Rich header (as pefile parses it) is what the MSVC rule reads: its newest tool build is the evidence's.
    EXPECT_EQ(has("Microsoft Visual C++"), seen["rich"] != "-");
    // The comma ends the number, so build 3313 does not match "build 33135, 5 objects". The
    // script's maximum leaves out products below 2, among them the import count, which is no tool.
    // Index 0 also requires this detection to come first in the list.
    if (seen["rich"] != "-")
        EXPECT_NE(reply.Text("detections.0.evidence.0.seen").find("build " + seen["rich"] + ","), std::string::npos);
    // rfind with position 0 tests for a prefix: "2.41" qualifies, "12.0" does not.
    if (seen["rich"] == "-" && seen["linker"].rfind("2.", 0) == 0)
        EXPECT_TRUE(has("GNU ld")) << seen["linker"];
    for (const auto& [theirs, ours, pe32_only] : kIndependentNames) {
        const bool said = seen["magic"].find(theirs) != std::string::npos || seen["pepack"].find(theirs) != std::string::npos;
        // A name must be detected exactly when libmagic or pepack says it. The exception is a
        // pe32_only row for a PE32+ file on which both are silent: their silence proves nothing
        // there, so the row is skipped. For nsis_amd64.exe, Identify may name the installer
        // without their support.
        if (said || !pe32_only || seen["pe32plus"] == "0")
            EXPECT_EQ(has(ours), said) << ours << " / file: " << seen["magic"] << " / pepack: " << seen["pepack"];
    }
    return log;
}

TEST(Identify, RealWorldFilesAgreeWithIndependentReadings) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "the corpus's Wine DLLs are those of the Linux host");
    std::vector<std::string> files;
    for (const char* dll : {"kernel32.dll", "ntdll.dll", "user32.dll", "msvcrt.dll", "ws2_32.dll", "crypt32.dll"})
        files.push_back(SystemDllDirectory() + "/" + dll);
    const Built& built = Programs();
    // Failed builds only shorten the list here; the test of the built programs asserts `ok` and
    // prints the log.
    if (built.ok)
        for (const char* program : {"gcc64.exe", "gcc32.exe", "clang64.exe", "go64.exe", "go32.exe", "nsis_ansi.exe",
                                    "nsis_unicode.exe", "nsis_amd64.exe", "dotnet.exe"})
            files.push_back(built.dir + "/" + program);
    // A copy, so that the ARM64 module can be added without changing the shared list.
    std::vector<npm::CorpusFile> modules = npm::kIa32Modules;
    modules.push_back(npm::k7zaArm64);
    for (const npm::CorpusFile& module : modules) {
        const npm::Fetched fetched = npm::Fetch(module);
        // A module that cannot be reached is left out without a failure, so the test also runs
        // offline. Any other problem with a fetch is reported against the module's label, and the
        // remaining files are still checked.
        if (fetched.path) files.push_back(*fetched.path);
        else if (!fetched.unreachable) ADD_FAILURE() << module.label << ": " << fetched.problem;
    }
    for (const std::string& file : files)
        std::cout << "[identify] " << std::filesystem::path(file).filename().string() << ": " << CrossCheck(file)
                  << "\n";
}

}  // namespace

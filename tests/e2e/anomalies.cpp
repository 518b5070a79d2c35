// Anomalies: one fixture per finding, each a clean three-section DLL with one
// thing changed, and clean mingw-built programs without warning or high
// findings.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "support/command.h"
#include "support/mingw_programs.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"
#include "support/version_block.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Directories and the section table hold RVAs, but a TLS directory holds full virtual addresses,
// so the TLS fixture adds this base to its pointers. Clean writes the same value into the header,
// and the two must agree.
constexpr uint64_t kImageBase = 0x140000000;

// True when the shell reports exit status 0. The output is discarded, so the same helper serves to
// probe for a tool with `command -v` and to run a build step whose result is a file.
bool Succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// .text (code, 0x1000), .data (writable, 0x2000), .rdata (read-only, 0x3000),
// raw data back to back from 0x400; a DLL with its entry point in .text and
// a time stamp in the past. It has no findings at all.
PeBuilder Clean() {
    // Raw data ends at 0x800 + 0x200 = 0xA00. Fixtures that need bytes behind the sections, such
    // as an overlay or a certificate entry, put them at that offset, so adding or resizing a
    // section here moves the ground under them.
    PeBuilder pe;
    // Marks the image as a DLL. Fixtures that clear this bit turn it into a program without
    // imports, which is reported as few_imports; as a DLL the same image passes.
    pe.file.Characteristics |= 0x2000;
    pe.optional.ImageBase = kImageBase;
    // The last section ends at RVA 0x3000 + 0x200 = 0x3200, and rounding that up to the next
    // 0x1000 gives 0x4000. A section added behind .rdata needs a larger value, or the
    // size_of_image_inconsistent finding shows up in fixtures about something else.
    pe.optional.SizeOfImage = 0x4000;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".data", 0x2000, 0x200, 0x600, 0x200, 0xC0000040);
    pe.AddSection(".rdata", 0x3000, 0x200, 0x800, 0x200, 0x40000040);
    // A ret (C3) at the start of .text. The four bytes form two different 16-bit words, 0x00C3 and
    // 0x0090, which the signing test exchanges, so keep them different and aligned to words.
    pe.Patch(0x400, {0xC3, 0x00, 0x90, 0x00});
    return pe;
}

// The codes of the findings, in reply order, and the counts by severity.
std::string Codes(const HttpResponse& r) {
    // The cJSON getters accept null and return null, so a reply without a findings array gives the
    // same empty string as an empty array.
    cJSON* json = cJSON_Parse(r.body.c_str());
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "result"), "anomalies_info");
    std::string codes;
    const cJSON* finding;
    cJSON_ArrayForEach(finding, cJSON_GetObjectItemCaseSensitive(info, "findings")) {
        // Codes are joined by one blank with none in front, for example "overlay/info
        // few_imports/warning". The tests compare the whole string, so the order of the findings
        // counts as well.
        codes += std::string(codes.empty() ? "" : " ") + cJSON_GetObjectItemCaseSensitive(finding, "code")->valuestring +
                 "/" + cJSON_GetObjectItemCaseSensitive(finding, "severity")->valuestring;
    }
    // The strings were copied into `codes` while the tree was alive; `info` and `finding` point
    // into the tree and end with it.
    cJSON_Delete(json);
    return codes;
}

// Anomalies takes no path and reports on the file that is open on the shared server, so the open
// has to come first.
std::string CodesOf(const std::string& path) {
    OpenOnShared(path);
    return Codes(Call("Anomalies"));
}

}  // namespace

// The comparison is for equality, so a fixture fails both when its finding is absent and when its
// change sets off a second one. That is why the changes are kept so narrow.
TEST(Anomalies, EachFixtureProducesExactlyItsFinding) {
    struct Case {
        const char* expected;  // "" for the clean fixture
        std::function<void(PeBuilder&)> change;
    } cases[] = {
        {"", [](PeBuilder&) {}},
        {"entry_point_outside_sections/high", [](PeBuilder& pe) { pe.optional.AddressOfEntryPoint = 0x5000; }},
        {"entry_point_in_writable_section/high", [](PeBuilder& pe) { pe.optional.AddressOfEntryPoint = 0x2010; }},
        {"entry_point_in_last_section/warning", [](PeBuilder& pe) { pe.optional.AddressOfEntryPoint = 0x3010; }},
        {"writable_executable_section/warning", [](PeBuilder& pe) { pe.sections[1].Characteristics |= 0x20000000; }},
        {"high_entropy_section/warning",
         [](PeBuilder& pe) {  // every byte value twice: 8 bits per byte
             Bytes all(0x200);
             for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
             // File offset 0x800 is the raw data of .rdata. The headers stay as they were, so
             // entropy is the one property that changes.
             pe.Patch(0x800, all);
         }},
        {"executable_section_without_raw_data/warning",
         [](PeBuilder& pe) {
             // Code, execute and read, without the write bit: with it the section would also be
             // reported as writable and executable. Both raw data fields are cleared so that the
             // section consistently has nothing in the file.
             pe.sections[2].Characteristics = 0x60000020;
             pe.sections[2].SizeOfRawData = 0;
             pe.sections[2].PointerToRawData = 0;
         }},
        {"checksum_mismatch/info", [](PeBuilder& pe) { pe.optional.CheckSum = 0x12345; }},
        {"checksum_mismatch/warning",
         [](PeBuilder& pe) {
             // The same wrong checksum as in the info case before it. This case and the next two
             // each add a single mark of a driver or system image, so each mark is shown to raise
             // the severity to warning by itself.
             pe.optional.CheckSum = 0x12345;
             pe.optional.Subsystem = 1;  // native
         }},
        {"checksum_mismatch/warning",
         [](PeBuilder& pe) {
             pe.optional.CheckSum = 0x12345;
             pe.optional.DllCharacteristics |= 0x2000;  // WDM driver
         }},
        {"checksum_mismatch/warning",
         [](PeBuilder& pe) {
             pe.optional.CheckSum = 0x12345;
             pe.file.Characteristics |= 0x1000;  // system file
         }},
        {"tls_callbacks/info",
         [](PeBuilder& pe) {
             // 40 bytes is the size of the 64-bit TLS directory. In it AddressOfCallBacks lies at
             // offset 0x18, hence the write to RVA 0x3000 + 0x18 = 0x3018.
             pe.SetDirectory(kDirTls, 0x3000, 40);
             pe.PutU64AtRva(0x3018, kImageBase + 0x3100);  // AddressOfCallBacks
             // The first slot of the callback array, pointing at the start of .text. Such an array
             // ends with a null pointer, so the bytes behind this slot matter too.
             pe.PutU64AtRva(0x3100, kImageBase + 0x1000);
         }},
        {"overlay/info", [](PeBuilder& pe) { pe.file_size = 0xC00; }},
        {"time_stamp_zero/info", [](PeBuilder& pe) { pe.file.TimeDateStamp = 0; }},
        {"time_stamp_in_future/warning", [](PeBuilder& pe) { pe.file.TimeDateStamp = 0xFFFFFFF0; }},
        {"few_imports/warning", [](PeBuilder& pe) { pe.file.Characteristics &= ~0x2000; }},
        {"size_of_image_inconsistent/warning", [](PeBuilder& pe) { pe.optional.SizeOfImage = 0x8000; }},
        {"size_of_headers_inconsistent/warning", [](PeBuilder& pe) { pe.optional.SizeOfHeaders = 0x600; }},
        {"import_table_outside_sections/warning", [](PeBuilder& pe) { pe.SetDirectory(kDirImport, 0x9000, 40); }},
        {"export_table_outside_sections/warning", [](PeBuilder& pe) { pe.SetDirectory(kDirExport, 0x9000, 40); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A new builder for each case keeps one fixture's change from leaking into the next.
        PeBuilder pe = Clean();
        c.change(pe);
        EXPECT_EQ(CodesOf(WriteTempFile(pe.Build())), c.expected);
    }
}

// Signed with osslsigncode, then two words of code swapped: the checksum
// (a sum of words) still matches, the Authenticode digest does not.
// Every byte value twice (8 bits per byte) at `offset`, starting with `magic`.
void HighEntropyAt(PeBuilder& pe, uint64_t offset, const Bytes& magic) {
    // `offset` is a file offset, and the block fills one whole 0x200-byte section of the clean
    // DLL. `magic` has to fit within it; an empty one leaves the pattern untouched.
    Bytes all(0x200);
    // 7 is odd, so i * 7 modulo 256 passes through all 256 values before it repeats: i = 37 gives
    // 259, stored as 3. Over 512 bytes each value occurs twice. The multiplier also spreads the
    // values, so the block does not simply count upwards.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7);
    // Overwriting bytes upsets the even counts and lowers the entropy a little, which is where the
    // expected decimals come from. Two zlib bytes leave two values occurring once and two
    // occurring three times, which gives 7.9971; four zstd bytes double the loss and give 7.9941.
    std::copy(magic.begin(), magic.end(), all.begin());
    pe.Patch(offset, all);
}

// The findings' "code/severity: detail", one per line.
std::string Findings(const std::string& path) {
    // Like CodesOf, but with the detail text and a line end after each finding, for tests that pin
    // the wording. No findings gives an empty string.
    OpenOnShared(path);
    cJSON* json = cJSON_Parse(Call("Anomalies").body.c_str());
    std::string lines;
    const cJSON* finding;
    cJSON_ArrayForEach(finding, FindPath(json, "result.anomalies_info.findings")) {
        lines += std::string(cJSON_GetStringValue(FindPath(finding, "code"))) + "/" +
                 cJSON_GetStringValue(FindPath(finding, "severity")) + ": " +
                 cJSON_GetStringValue(FindPath(finding, "detail")) + "\n";
    }
    cJSON_Delete(json);
    return lines;
}

// A clean image that is not a DLL would be reported for its few imports. The empty result
// therefore shows that the EFI subsystem values lift that finding, and the console builder
// afterwards shows that a neighbouring value does not.
TEST(Anomalies, EfiImagesNeedNoImports) {
    for (uint16_t subsystem : {10, 11, 12, 13}) {
        SCOPED_TRACE(subsystem);
        PeBuilder pe = Clean();
        // Without this the DLL bit alone would keep the finding away, and the subsystem would not
        // be tested.
        pe.file.Characteristics &= ~0x2000;
        pe.optional.Subsystem = subsystem;
        EXPECT_EQ(CodesOf(WriteTempFile(pe.Build())), "");
    }
    PeBuilder console = Clean();
    console.file.Characteristics &= ~0x2000;
    console.optional.Subsystem = 9;  // Windows CE GUI: still an ordinary executable
    EXPECT_EQ(CodesOf(WriteTempFile(console.Build())), "few_imports/warning");
    // A CLR directory whose header lies in no section makes no .NET assembly
    // (compiled assemblies are checked in the DotNet tests).
    console.SetDirectory(kDirComDescriptor, 0x9000, 72);
    // The builder still carries the cleared DLL bit and the subsystem from above, so the unchanged
    // reply shows that a CLR directory entry by itself exempts nothing.
    EXPECT_EQ(CodesOf(WriteTempFile(console.Build())), "few_imports/warning");
}

// The cases separate the three conditions for the milder severity: a known compression header, a
// section that is not executable, and code of normal entropy. Breaking one of them brings the
// warning back, though a recognised header is still named in the detail.
TEST(Anomalies, CompressedSectionsAreNamedAndExplained) {
    const Bytes zstd = {0x28, 0xB5, 0x2F, 0xFD};
    const Bytes zlib = {0x78, 0x9C};
    struct Case {
        const char* name;
        std::function<void(PeBuilder&)> change;
        std::string expected;
    } cases[] = {
        {"zstd frame in .rdata", [&](PeBuilder& pe) { HighEntropyAt(pe, 0x800, zstd); },
         "high_entropy_section/info: section \".rdata\", entropy 7.9941, starts with a zstd frame (compressed data in "
         "a section that is not executable, code of normal entropy)\n"},
        {"zlib stream in .data", [&](PeBuilder& pe) { HighEntropyAt(pe, 0x600, zlib); },
         "high_entropy_section/info: section \".data\", entropy 7.9971, starts with a zlib stream (compressed data "
         "in a section that is not executable, code of normal entropy)\n"},
        {"xz stream in .rdata", [&](PeBuilder& pe) { HighEntropyAt(pe, 0x800, {0xFD, '7', 'z', 'X', 'Z', 0}); },
         "high_entropy_section/info: section \".rdata\", entropy 7.9926, starts with an xz stream (compressed data "
         "in a section that is not executable, code of normal entropy)\n"},
        {"zstd frame in executable .text", [&](PeBuilder& pe) { HighEntropyAt(pe, 0x400, zstd); },
         "high_entropy_section/warning: section \".text\", entropy 7.9941, starts with a zstd frame\n"},
        {"zstd frame in .rdata beside high-entropy code",
         [&](PeBuilder& pe) {
             // With no magic the counts stay even and .text reads exactly 8.0000. That also takes
             // away the condition that code has normal entropy, so the zstd data in .rdata rises
             // from info to warning although its own bytes are the same as in the first case.
             HighEntropyAt(pe, 0x400, {});
             HighEntropyAt(pe, 0x800, zstd);
         },
         "high_entropy_section/warning: section \".text\", entropy 8.0000\n"
         "high_entropy_section/warning: section \".rdata\", entropy 7.9941, starts with a zstd frame\n"},
        {"no known header", [&](PeBuilder& pe) { HighEntropyAt(pe, 0x800, {0x12, 0x34}); },
         "high_entropy_section/warning: section \".rdata\", entropy 7.9971\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeBuilder pe = Clean();
        c.change(pe);
        EXPECT_EQ(Findings(WriteTempFile(pe.Build())), c.expected);
    }
}

TEST(Anomalies, ChecksumDetailSaysWhyItIsInformation) {
    PeBuilder pe = Clean();
    pe.optional.CheckSum = 0x12345;
    // The computed checksum depends on the bytes of the whole file, so the test pins the text
    // before and after that number instead of the number itself.
    const std::string lines = Findings(WriteTempFile(pe.Build()));
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test.
    EXPECT_EQ(lines.rfind("checksum_mismatch/info: stored 0x00012345, computed 0x", 0), 0u) << lines;
    EXPECT_NE(lines.find(" (neither a driver nor a native-subsystem image: Windows does not check this file's "
                         "checksum)\n"),
              std::string::npos)
        << lines;
}

TEST(Anomalies, ChangedAfterSigningProducesExactlyTheDigestFinding) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "the Windows build does not decode signatures");
    // Both tools are needed: openssl makes the key and certificate, osslsigncode the signature. A
    // machine without them skips the test instead of failing it.
    if (!Succeeds("command -v osslsigncode") || !Succeeds("command -v openssl")) GTEST_SKIP() << "osslsigncode missing";
    const std::string d = TempDir();
    const std::string plain = WriteTempFile(Clean().Build(), "clean.dll");
    ASSERT_TRUE(Succeeds("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=Anomaly -keyout " + d +
                         "/key.pem -out " + d + "/cert.pem"));
    ASSERT_TRUE(Succeeds("osslsigncode sign -h sha256 -certs " + d + "/cert.pem -key " + d + "/key.pem -in " + plain +
                         " -out " + d + "/signed.dll"));
    // The baseline. A signed, unchanged file has no findings, so the certificate table behind the
    // sections is not taken for an overlay, and what appears after the edit comes from the edit.
    EXPECT_EQ(CodesOf(d + "/signed.dll"), "");
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream file(d + "/signed.dll", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0x400);
    // Clean put C3 00 90 00 here. As words the sum is 0x00C3 + 0x0090 = 0x0153 in either order, so
    // the checksum does not move while the hashed bytes do. The length is given because the
    // literal contains zero bytes.
    file.write("\x90\x00\xC3\x00", 4);
    // Closing flushes the four bytes to disk before the server opens the file again.
    file.close();
    EXPECT_EQ(CodesOf(d + "/signed.dll"), "certificate_digest_mismatch/high");
}

TEST(Anomalies, CleanMingwProgramsHaveNoWarningOrHighFinding) {
    if (!Succeeds("command -v x86_64-w64-mingw32-gcc")) GTEST_SKIP() << "mingw-w64 missing";
    const std::string d = TempDir();
    // The temporary stream is destroyed at the end of the statement, so the source is complete on
    // disk before the compiler reads it.
    std::ofstream(d + "/hello.c") << mingw::kHelloSource;
    std::ofstream(d + "/lib.c") << mingw::kLibrarySource;
    ASSERT_TRUE(Succeeds("x86_64-w64-mingw32-gcc -o " + d + "/hello.exe " + d + "/hello.c"));
    ASSERT_TRUE(Succeeds("x86_64-w64-mingw32-gcc -shared -o " + d + "/lib.dll " + d + "/lib.c"));
    // The C run time's TLS callback and the symbol table behind the sections
    // (an overlay) are information only.
    for (const char* program : {"hello.exe", "lib.dll"}) {
        SCOPED_TRACE(program);
        const std::string codes = CodesOf(d + "/" + program);
        EXPECT_EQ(codes.find("/high"), std::string::npos) << codes;
        EXPECT_EQ(codes.find("/warning"), std::string::npos) << codes;
        // Also guards the two checks before it: an empty list would satisfy them, but it would not
        // contain this code.
        EXPECT_NE(codes.find("tls_callbacks/info"), std::string::npos) << codes;
    }
}

// ---- findings that follow from resources and from identification ----

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in order, so a fixture can put a magic number in front of filler, for example
// Concat({Text("MZ"), Bytes(62, 0)}) for 64 bytes.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The clean DLL with one resource (ID 1, language 1033) of `type` holding
// `bytes`, its tree and data in .rdata.
void AddResource(PeBuilder& pe, uint16_t type, const Bytes& bytes) {
    // The tree has three levels: type, name, language. A directory with one entry takes 16 + 8 =
    // 0x18 bytes, so the levels lie at 0x00, 0x18 and 0x30 and the 16-byte data entry at 0x48. It
    // ends at 0x58, the size given to the directory slot.
    ResourceLayout res;
    res.Directory(0x00, {IdToDir(type, 0x18)});
    res.Directory(0x18, {IdToDir(1, 0x30)});
    res.Directory(0x30, {IdToData(0x409, 0x48)});
    // The data entry holds an RVA, not an offset within the tree. RVA 0x3060 lies at file offset
    // 0x800 + 0x60 = 0x860, the offset the expected texts name, and leaves 0x1A0 bytes of .rdata
    // for the resource.
    res.Data(0x48, 0x3060, static_cast<uint32_t>(bytes.size()), 0);
    pe.PutAtRva(0x3000, res.bytes());
    pe.PutAtRva(0x3060, bytes);
    pe.SetDirectory(kDirResource, 0x3000, 0x58);
}

// The level is the one variable part, so the manifest cases differ in nothing but the value being
// judged.
Bytes ManifestAsking(const std::string& level) {
    return Text("<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\"><trustInfo><security><requestedPrivileges>"
                "<requestedExecutionLevel level=\"" + level +
                "\" uiAccess=\"false\"/></requestedPrivileges></security></trustInfo></assembly>");
}

// CompanyName is what the vendor cases vary; ProductName stays the same and names no vendor.
Bytes VersionNaming(const std::u16string& company) {
    return Root({StringFileInfo({String(u"CompanyName", company), String(u"ProductName", u"Tool")}), VarFileInfo()})
        .Build();
}

// A WIN_CERTIFICATE of type PKCS#7 SignedData (its content not a signature)
// as the file's last bytes, named by the certificate table's slot.
void AddCertificateEntry(PeBuilder& pe) {
    // Little-endian fields: length 0x10, revision 0x0200, type 0x0002, then 8 bytes of body. The
    // length covers the header too, so it equals the directory size set below.
    pe.Patch(0xA00, {0x10, 0, 0, 0, 0x00, 0x02, 0x02, 0x00, 0x30, 0x03, 0x02, 0x01, 0x00, 0, 0, 0});
    // Unlike the other directories, this slot holds a file offset and not an RVA, so it repeats
    // the 0xA00 of the patch.
    pe.SetDirectory(kDirSecurity, 0xA00, 0x10);
}

// The \xDE escape ends before the N because N is no hexadecimal digit. The marker is 16 bytes
// long; with the 4 zero bytes the fixtures put before it, that makes the 20 bytes of overlay
// expected in the plain case.
constexpr const char* kNsisHeader = "\xEF\xBE\xAD\xDENullsoftInst";

// Cases come in pairs, one that sets off a finding and a near miss that must not, such as words
// that merely begin like a magic number or a vendor name inside a longer word.
TEST(Anomalies, ResourceAndDetectionFindingsPresentAndAbsent) {
    const Bytes mz = Concat({Text("MZ"), Bytes(62, 0)});
    struct Case {
        const char* name;
        std::function<void(PeBuilder&)> change;
        std::string expected;
    } cases[] = {
        {"PE in RCDATA", [&](PeBuilder& pe) { AddResource(pe, 10, mz); },
         "resource_holds_executable/warning: resource type 10, name 1, language 1033 at file offset 0x00000860, 64 "
         "bytes: PE/MZ executable\n"},
        {"ZIP in RCDATA", [](PeBuilder& pe) { AddResource(pe, 10, Concat({Text("PK\x03\x04"), Bytes(26, 0)})); },
         "resource_holds_archive/warning: resource type 10, name 1, language 1033 at file offset 0x00000860, 30 "
         "bytes: ZIP archive\n"},
        {"7z in a named type",
         [](PeBuilder& pe) { AddResource(pe, 300, Concat({Text("7z\xBC\xAF\x27\x1C"), Bytes{0, 4}})); },
         "resource_holds_archive/warning: resource type 300, name 1, language 1033 at file offset 0x00000860, 8 "
         "bytes: 7z archive\n"},
        {"RAR in RCDATA", [](PeBuilder& pe) { AddResource(pe, 10, Text("Rar!\x1A\x07\x01")); },
         "resource_holds_archive/warning: resource type 10, name 1, language 1033 at file offset 0x00000860, 7 "
         "bytes: RAR archive\n"},
        {"text in RCDATA", [](PeBuilder& pe) { AddResource(pe, 10, Text("MAZE and PKZIP are words")); }, ""},
        {"requireAdministrator",
         [](PeBuilder& pe) { AddResource(pe, 24, ManifestAsking("requireAdministrator")); },
         "manifest_requests_administrator/info: requestedExecutionLevel \"requireAdministrator\" in the manifest "
         "(resource type 24, name 1, language 1033)\n"},
        {"highestAvailable", [](PeBuilder& pe) { AddResource(pe, 24, ManifestAsking("highestAvailable")); },
         "manifest_requests_administrator/info: requestedExecutionLevel \"highestAvailable\" in the manifest "
         "(resource type 24, name 1, language 1033)\n"},
        {"asInvoker", [](PeBuilder& pe) { AddResource(pe, 24, ManifestAsking("asInvoker")); }, ""},
        {"Microsoft without a signature",
         [](PeBuilder& pe) { AddResource(pe, 16, VersionNaming(u"Microsoft Corporation")); },
         "vendor_version_info_unsigned/warning: CompanyName \"Microsoft Corporation\" names Microsoft (resource type "
         "16, name 1, language 1033); no Authenticode signature in the certificate table\n"},
        {"vendor in any case", [](PeBuilder& pe) { AddResource(pe, 16, VersionNaming(u"(c) GOOGLE LLC")); },
         "vendor_version_info_unsigned/warning: CompanyName \"(c) GOOGLE LLC\" names Google (resource type 16, name 1, "
         "language 1033); no Authenticode signature in the certificate table\n"},
        {"Microsoft with a signature",
         [](PeBuilder& pe) {
             // The same version block as in the unsigned case, so the empty result is due to the
             // certificate entry. Its presence is enough: the body is no real signature.
             AddResource(pe, 16, VersionNaming(u"Microsoft Corporation"));
             AddCertificateEntry(pe);
         },
         ""},
        {"a name inside a word", [](PeBuilder& pe) { AddResource(pe, 16, VersionNaming(u"Microsoftware Intelligent")); },
         ""},
        {"an unknown vendor", [](PeBuilder& pe) { AddResource(pe, 16, VersionNaming(u"Tarnwick Ltd")); }, ""},
        {"UPX", [](PeBuilder& pe) { std::memcpy(pe.sections[0].Name, "UPX1\0\0\0", 8); },
         "packer_detected/warning: UPX: section 1 named \"UPX1\"\n"},
        {"VMProtect", [](PeBuilder& pe) { std::memcpy(pe.sections[2].Name, ".vmp0\0\0\0", 8); },
         "protector_detected/warning: VMProtect: section 3 named \".vmp0\"\n"},
        {"NSIS with its own data", [](PeBuilder& pe) { pe.Patch(0xA00, Concat({Bytes(4, 0), Text(kNsisHeader)})); },
         "overlay/info: from file offset 0x00000a00, 20 bytes\n"},
        {"NSIS behind a ZIP",
         [](PeBuilder& pe) { pe.Patch(0xA00, Concat({Text("PK\x03\x04"), Bytes(28, 0), Bytes(4, 0), Text(kNsisHeader)})); },
         "overlay/info: from file offset 0x00000a00, 52 bytes\n"
         "installer_overlay_foreign/warning: NSIS installer; the overlay at file offset 0x00000a00 is ZIP archive, "
         "not NSIS data\n"},
        {"NSIS behind unknown bytes",
         [](PeBuilder& pe) { pe.Patch(0xA00, Concat({Text("junk"), Bytes(4, 0), Text(kNsisHeader)})); },
         "overlay/info: from file offset 0x00000a00, 24 bytes\n"
         "installer_overlay_foreign/warning: NSIS installer; the overlay at file offset 0x00000a00 is of no known "
         "format (first bytes 6A756E6B00000000EFBEADDE4E756C6C), not NSIS data\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeBuilder pe = Clean();
        c.change(pe);
        EXPECT_EQ(Findings(WriteTempFile(pe.Build())), c.expected);
    }
}

TEST(Anomalies, ParametersAndNotOpened) {
    // A file has to be open here, so that the error below can come from the extra parameter and
    // not from a missing file.
    OpenOnShared(WriteTempFile(Clean().Build()));
    EXPECT_EQ(Call("Anomalies", {"x"}).body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}");
    // Leaves the shared server without an open file. The other tests do not mind, since they open
    // their own file before they ask.
    Call("Close");
    EXPECT_EQ(WithoutTimestamp(Call("Anomalies").body),
              Envelope("error", "{\"error\":\"PE file is not opened, please call open first\"}"));
}

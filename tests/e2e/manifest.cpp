// Manifest: a windres-built manifest with every field, byte-built manifests
// (not well-formed, billion laughs, an external entity, each encoding), and
// real files whose fields are read again from the raw XML that
// `wrestool -x --raw -t 24` extracts (python3's own XML parser).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/mingw_programs.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Constructing a Reply sends the Manifest call, so the file must have been opened before. `body`
// has to stay declared ahead of `json`: members are initialised in declaration order, and the
// parse reads `body`. The tree belongs to the Reply, so items from At are valid only while it
// lives.
struct Reply {
    std::string body;
    cJSON* json = nullptr;
    Reply() : body(Call("Manifest").body), json(cJSON_Parse(body.c_str())) {}
    ~Reply() { cJSON_Delete(json); }
    // Digits in the dotted path select array elements, as in "manifest_info.resources.0.encoding".
    const cJSON* At(const std::string& path) const { return FindPath(json, "result." + path); }
    // A missing or non-string item yields a marker with its path, so a failed comparison names the
    // field and nothing dereferences null.
    std::string Text(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsString(item) ? item->valuestring : "<missing " + path + ">";
    }
    // -1 stands for missing or not a number; the IDs, counts and line numbers expected here are
    // never negative.
    double Number(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsNumber(item) ? item->valuedouble : -1;
    }
};

// Ends in a dot so that a field name can be appended directly.
const std::string kR = "manifest_info.resources.0.";

// The values vary on purpose in form: blanks around true/pm, a prefixed element
// (ws2:longPathAware), one supportedOS ID in lower case and one in upper case, and a third that
// has no known name. Two assemblyIdentity elements, the program's own and the dependency's, must
// be kept apart by their parents.
constexpr const char* kManifest = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="Tarnwick.Test.App" version="1.2.3.4" processorArchitecture="amd64"/>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
                        processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>
      <supportedOS Id="{8E0F7A12-BFB3-4FE8-B9A5-48FD50A15A9A}"/>
      <supportedOS Id="{00000000-0000-0000-0000-000000000000}"/>
    </application>
  </compatibility>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings"> true/pm </dpiAware>
      <dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>
      <ws2:longPathAware xmlns:ws2="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</ws2:longPathAware>
    </windowsSettings>
  </application>
</assembly>
)";

// app.exe with the manifest as resource 1, built once per test program.
const std::string& WindresProgram() {
    // The static is initialised on the first call and kept, so a failed build is not tried again.
    // Callers take an empty path as failure. In the resource script, 1 is the ID and 24 the
    // manifest type.
    static const std::string path =
        mingw::BuildWithResources(TempDir(), "app", "1 24 \"app.manifest\"\n", {{"app.manifest", kManifest}}, false);
    return path;
}

TEST(Manifest, WindresManifestEveryField) {
    ASSERT_FALSE(WindresProgram().empty()) << mingw::kResourceToolsFailed;
    OpenOnShared(WindresProgram());
    const Reply r;
    EXPECT_EQ(r.Text("message"), "Manifest parsed successfully");
    EXPECT_EQ(r.Number("manifest_info.resource_count"), 1);
    EXPECT_EQ(r.Number(kR + "resource_id_dec"), 1);
    // Just the constant's name, 34 characters long, is compared; whatever explanation follows it
    // is left open.
    EXPECT_EQ(r.Text(kR + "manifest_role").substr(0, 34), "CREATEPROCESS_MANIFEST_RESOURCE_ID");
    EXPECT_EQ(r.Text(kR + "encoding"), "UTF-8");
    EXPECT_TRUE(cJSON_IsTrue(r.At(kR + "well_formed"))) << r.body;
    EXPECT_EQ(r.Text(kR + "requested_execution_level"), "requireAdministrator");
    EXPECT_EQ(r.Text(kR + "requested_execution_level_desc"),
              "Requires administrator rights (the user is asked to elevate)");
    EXPECT_EQ(r.Text(kR + "ui_access"), "false");
    // The manifest has blanks around this value, so the field must come back trimmed, while `text`
    // below must keep them.
    EXPECT_EQ(r.Text(kR + "dpi_aware"), "true/pm");
    EXPECT_EQ(r.Text(kR + "dpi_awareness"), "PerMonitorV2, PerMonitor");
    EXPECT_EQ(r.Text(kR + "long_path_aware"), "true");
    EXPECT_EQ(r.Number(kR + "supported_os_count"), 3);
    EXPECT_EQ(r.Text(kR + "supported_os.0.name"), "Windows 7 / Windows Server 2008 R2");
    // The ID is returned in the letter case of the manifest, although the lookup of names has to
    // accept both cases.
    EXPECT_EQ(r.Text(kR + "supported_os.1.id"), "{8E0F7A12-BFB3-4FE8-B9A5-48FD50A15A9A}");
    EXPECT_EQ(r.Text(kR + "supported_os.1.name"), "Windows 10 / Windows 11 / Windows Server 2016 and later");
    EXPECT_EQ(r.Text(kR + "supported_os.2.name"), "Unknown operating system ID");
    // The dependency's assemblyIdentity comes later in the document and must not overwrite this
    // one.
    EXPECT_EQ(r.Text(kR + "assembly_identity.name"), "Tarnwick.Test.App");
    EXPECT_EQ(r.Text(kR + "assembly_identity.processor_architecture"), "amd64");
    EXPECT_EQ(r.Number(kR + "dependency_count"), 1);
    EXPECT_EQ(r.Text(kR + "dependencies.0.name"), "Microsoft.Windows.Common-Controls");
    EXPECT_EQ(r.Text(kR + "dependencies.0.public_key_token"), "6595b64144ccf1df");
    EXPECT_EQ(r.Text(kR + "dependencies.0.language"), "*");
    EXPECT_EQ(r.Text(kR + "text"), kManifest);
}

// ---- byte-built manifests ----

// Opens a file whose one manifest resource (ID 1) holds `bytes`.
void OpenWithManifest(const std::string& bytes) {
    PeBuilder pe;
    pe.AddSection(".rsrc", 0x2000, 0x2000, 0x400, 0x2000, 0x40000040);
    ResourceLayout res;
    res.Directory(0x00, {IdToDir(24, 0x18)});
    res.Directory(0x18, {IdToDir(1, 0x30)});
    res.Directory(0x30, {IdToData(0x409, 0x48)});
    // Unlike the directory entries, whose offsets count from the start of the tree, a data entry
    // holds an RVA.
    res.Data(0x48, 0x2100, static_cast<uint32_t>(bytes.size()), 0);
    pe.PutAtRva(0x2000, res.bytes());
    pe.PutAtRva(0x2100, Bytes(bytes.begin(), bytes.end()));
    pe.SetDirectory(2, 0x2000, 0x58);
    OpenOnShared(WriteTempFile(pe.Build()));
}

// Works for ASCII only, where the other byte of each unit is zero: '<' becomes 3C 00, or 00 3C in
// big-endian order. No byte order mark is added; callers put it in front when a case needs one.
std::string Utf16(const std::string& ascii, bool big_endian) {
    std::string out;
    for (char c : ascii) {
        out += big_endian ? '\0' : c;
        out += big_endian ? c : '\0';
    }
    return out;
}

// The declaration says UTF-8 and stays so in the UTF-16 cases, where it contradicts the bytes.
// Those cases therefore pass only if the bytes decide the encoding.
constexpr const char* kSmall =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\">"
    "<trustInfo><security><requestedPrivileges><requestedExecutionLevel level=\"asInvoker\"/>"
    "</requestedPrivileges></security></trustInfo></assembly>";

constexpr const char* kBillionLaughs = R"(<?xml version="1.0"?>
<!DOCTYPE assembly [
 <!ENTITY a "aaaaaaaaaa">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
 <!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
 <!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">
 <!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">
 <!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">
 <!ENTITY i "&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;">
]>
<assembly><dpiAware>&i;</dpiAware></assembly>)";

struct EncodedCase {
    const char* name;
    std::string bytes;
    const char* encoding;
};

class ManifestEncoding : public ::testing::TestWithParam<EncodedCase> {};

// Every case expects the same kSmall as text: whatever the input encoding, the reply holds it
// converted, without byte order mark or zero padding.
TEST_P(ManifestEncoding, FieldsAndTextReadInEveryEncoding) {
    OpenWithManifest(GetParam().bytes);
    const Reply r;
    EXPECT_EQ(r.Text(kR + "encoding"), GetParam().encoding);
    EXPECT_TRUE(cJSON_IsTrue(r.At(kR + "well_formed"))) << r.body;
    EXPECT_EQ(r.Text(kR + "requested_execution_level"), "asInvoker");
    EXPECT_EQ(r.Text(kR + "text"), kSmall);
}

// The padded case adds its zeros as a std::string with a length, since a C string would end at the
// first one. Utf16LeNoBom has to be recognised from its bytes alone. The names become part of the
// test names, where only letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(
    Encodings, ManifestEncoding,
    ::testing::Values(EncodedCase{"Utf8", kSmall, "UTF-8"},
                      EncodedCase{"Utf8Bom", std::string("\xEF\xBB\xBF") + kSmall, "UTF-8 (byte order mark)"},
                      EncodedCase{"Utf8ZeroPadded", std::string(kSmall) + std::string(7, '\0'), "UTF-8"},
                      EncodedCase{"Utf16LeBom", "\xFF\xFE" + Utf16(kSmall, false), "UTF-16LE (byte order mark)"},
                      EncodedCase{"Utf16BeBom", "\xFE\xFF" + Utf16(kSmall, true), "UTF-16BE (byte order mark)"},
                      EncodedCase{"Utf16LeNoBom", Utf16(kSmall, false), "UTF-16LE (no byte order mark)"}),
    [](const auto& info) { return std::string(info.param.name); });

// `line` counts from 1 and is where the parser stops, not where the faulty element began.
struct RefusedCase {
    const char* name;
    std::string bytes;
    const char* reason;
    int line;
};

class ManifestRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ManifestRefused, GivesTheTextAndTheParsersReason) {
    OpenWithManifest(GetParam().bytes);
    const Reply r;
    EXPECT_EQ(r.Text("message"), "Manifest parsed successfully");
    EXPECT_TRUE(cJSON_IsFalse(r.At(kR + "well_formed"))) << r.body;
    EXPECT_EQ(r.Text(kR + "parse_error.reason"), GetParam().reason);
    EXPECT_EQ(r.Number(kR + "parse_error.line"), GetParam().line);
    std::string text = GetParam().bytes;
    // Drops the zero padding. For the Empty case nothing but zeros is found, so find_last_not_of
    // gives npos, npos + 1 wraps to 0 and the whole string is erased; the expected text is then
    // empty.
    text.erase(text.find_last_not_of('\0') + 1);
    // ASCII text comes back as it is (invalid UTF-8 as replacement characters).
    if (std::all_of(text.begin(), text.end(), [](char c) { return c > 0; })) EXPECT_EQ(r.Text(kR + "text"), text);
    // Nothing was expanded or fetched: the reply holds the text once and little else.
    EXPECT_LT(r.body.size(), text.size() + 2000);
    // "root:" opens the usual first line of the file that the ExternalEntity case points to, so
    // finding it would mean that the entity had been read.
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRefused,
    ::testing::Values(
        RefusedCase{"MismatchedTag", "<?xml version=\"1.0\"?>\n<assembly>\n  <trustInfo>\n</assembly>",
                    "mismatched tag", 4},
        RefusedCase{"Truncated", "<assembly><dependency>", "no element found", 1},
        RefusedCase{"Empty", std::string(4, '\0'), "no element found", 1},
        RefusedCase{"InvalidUtf8", "<assembly>\n\xC3\x28</assembly>", "not well-formed (invalid token)", 2},
        RefusedCase{"BillionLaughs", kBillionLaughs,
                    "Entity declaration refused: a manifest has no use for entities, and none is expanded", 3},
        RefusedCase{"ExternalEntity",
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE assembly [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
                    "<assembly>&x;</assembly>",
                    "Entity declaration refused: a manifest has no use for entities, and none is expanded", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The fault comes from <oops>, still open when </assembly> arrives, after requestedExecutionLevel
// has been read in full. What was gathered up to there must stay in the reply beside the error.
TEST(Manifest, PartialFieldsKeptBeforeTheFault) {
    OpenWithManifest("<assembly><trustInfo><security><requestedPrivileges>"
                     "<requestedExecutionLevel level=\"highestAvailable\" uiAccess=\"true\"/>"
                     "</requestedPrivileges></security></trustInfo><oops></assembly>");
    const Reply r;
    EXPECT_EQ(r.Text(kR + "parse_error.reason"), "mismatched tag");
    EXPECT_EQ(r.Text(kR + "requested_execution_level"), "highestAvailable");
    EXPECT_EQ(r.Text(kR + "ui_access"), "true");
}

// Two kinds of absence or damage: no resource directory at all, which changes the message and
// gives a count of 0, and a sound tree whose data does not fit, which gives a warning on that one
// resource.
TEST(Manifest, AbsentTableAbsentResourceAndDataOutsideTheFile) {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    OpenOnShared(WriteTempFile(pe.Build()));
    const Reply none;
    EXPECT_EQ(none.Text("message"), "No valid resource table");
    EXPECT_EQ(none.Number("manifest_info.resource_count"), 0);

    PeBuilder outside;
    outside.AddSection(".rsrc", 0x2000, 0x200, 0x400, 0x200, 0x40000040);
    ResourceLayout res;
    res.Directory(0x00, {IdToDir(24, 0x18)});
    res.Directory(0x18, {IdToDir(1, 0x30)});
    res.Directory(0x30, {IdToData(0, 0x48)});
    // The start, RVA 0x2100, lies inside the section, but 0x10000 bytes from there reach 0x12100
    // while the section ends at 0x2200. A check of the start alone would let this through.
    res.Data(0x48, 0x2100, 0x10000, 0);
    outside.PutAtRva(0x2000, res.bytes());
    outside.SetDirectory(2, 0x2000, 0x58);
    OpenOnShared(WriteTempFile(outside.Build()));
    const Reply r;
    EXPECT_EQ(r.Text(kR + "warning"), "Resource data lies outside the file");
}

// ---- real files against the raw XML ----

// Prints "<reply path>\t<value>" for each manifest wrestool extracts, read by
// python3's xml.etree.
constexpr const char* kScript = R"PY(
import os, re, subprocess, sys
import xml.etree.ElementTree as ET
path, out = sys.argv[1], sys.argv[2]
subprocess.run(["wrestool", "-x", "--raw", "-t", "24", "-o", out + "/", path], check=True)
def local(tag): return tag.rsplit("}", 1)[-1]
names = sorted(os.listdir(out))
for i, name in enumerate(names):
    raw = open(os.path.join(out, name), "rb").read()
    print("%d.text\t%s" % (i, raw.rstrip(b"\0").decode("utf-8").encode("unicode_escape").decode()))
    root = ET.fromstring(raw.rstrip(b"\0"))
    for e in root.iter():
        if local(e.tag) == "requestedExecutionLevel":
            print("%d.requested_execution_level\t%s" % (i, e.get("level", "")))
            print("%d.ui_access\t%s" % (i, e.get("uiAccess", "")))
    deps = [e for d in root.iter() if local(d.tag) == "dependentAssembly" for e in d if local(e.tag) == "assemblyIdentity"]
    print("%d.dependency_count\t%d" % (i, len(deps)))
    for j, e in enumerate(deps):
        print("%d.dependencies.%d.name\t%s" % (i, j, e.get("name", "")))
        print("%d.dependencies.%d.version\t%s" % (i, j, e.get("version", "")))
)PY";

std::string Unescape(const std::string& escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        // A backslash at the very end has no character after it and is copied as it is, which
        // keeps the ++i below within the string.
        if (escaped[i] != '\\' || i + 1 == escaped.size()) {
            out += escaped[i];
            continue;
        }
        const char c = escaped[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

class ManifestAgainstRawXml : public ::testing::TestWithParam<std::string> {};

TEST_P(ManifestAgainstRawXml, FieldsMatchTheExtractedXml) {
    // app.exe is built here, the other names are looked up among Wine's DLLs and programs. An
    // empty path, from a failed build, leads to a skip in this test, whereas
    // WindresManifestEveryField fails on it.
    const std::string path = GetParam() == "app.exe" ? WindresProgram()
                                                     : "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/" + GetParam();
    if (path.empty() || !std::ifstream(path)) GTEST_SKIP() << GetParam() << " is not installed";
    // A directory per program, because the script reads every file it finds there and numbers them
    // in sorted order; a shared one would mix the manifests of several programs.
    const std::string out = TempDir() + "/manifests_" + GetParam();
    std::ofstream(TempDir() + "/manifest_fields.py") << kScript;
    // stderr is merged into the output so that a Python traceback shows up in the message of the
    // assertion below.
    const CommandResult script = RunCommand("mkdir -p '" + out + "' && /usr/bin/python3 '" + TempDir() +
                                            "/manifest_fields.py' '" + path + "' '" + out + "' 2>&1");
    ASSERT_EQ(script.status, 0) << script.output;
    OpenOnShared(path);
    const Reply r;
    // wrestool names its files by ID; one manifest per file in these.
    EXPECT_EQ(r.Number("manifest_info.resource_count"), 1);
    int checked = 0;
    for (const std::string& line : Lines(script.output)) {
        // A line such as "0.ui_access\tfalse" is split at its first tab and gives the key
        // manifest_info.resources.0.ui_access. Tabs inside the manifest text are escaped by the
        // script, so they cannot be taken for the separator.
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string key = "manifest_info.resources." + line.substr(0, tab);
        const std::string expected = Unescape(line.substr(tab + 1));
        // Counts are JSON numbers, for which Text would return its missing marker, so the suffix
        // of the key picks the reader.
        if (key.ends_with("_count"))
            EXPECT_EQ(r.Number(key), std::stod(expected)) << GetParam() << ": " << key;
        else
            EXPECT_EQ(r.Text(key), expected) << GetParam() << ": " << key;
        ++checked;
    }
    // The script prints at least the text and the dependency count for a manifest, so fewer than
    // two lines would mean that nothing was really compared.
    EXPECT_GE(checked, 2) << GetParam();
}

// Test names may not hold a dot, so "shell32.dll" becomes "shell32"; the part before the dot must
// therefore be unique in this list.
INSTANTIATE_TEST_SUITE_P(Files, ManifestAgainstRawXml,
                         ::testing::Values("app.exe", "shell32.dll", "comctl32.dll", "explorer.exe"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace

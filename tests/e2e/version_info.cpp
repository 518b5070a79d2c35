// VersionInfo: a version block built by windres (two string tables, two
// translations), byte-built malformed blocks (each read as far as it goes,
// with a reason), and real files cross-checked with python3-pefile and
// exiftool.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/mingw_programs.h"
#include "support/npm_corpus.h"
#include "support/parsed_reply.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"
#include "support/version_block.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Checks the JSON that a VersionInfo call returns against three kinds of expectation: a known
// resource script, blocks with a deliberate defect, and values that pefile and exiftool read from
// the same file. The first two kinds open a file with OpenOnShared and then construct a Reply,
// which sends the call at once, so the open must come first and a second file needs a second
// Reply. Real files go to a separate process started with --pe32. There a Python script prints one
// path and one hex value per line, ExpectSameAs walks the lines, and ValueAt finds the matching
// value in the reply.
struct Reply : ParsedReply {
    Reply() : ParsedReply(Call("VersionInfo")) {}
    // Every "reason" of the first resource's problems, joined by newlines.
    std::string Problems() const {
        // A reply without a problems array gives an empty text, so a test that searches it for a
        // reason fails with a plain message.
        std::string all;
        const cJSON* problems = At("version_info.resources.0.problems");
        for (const cJSON* p = problems ? problems->child : nullptr; p; p = p->next)
            all += std::string(cJSON_GetObjectItem(p, "reason")->valuestring) + "\n";
        return all;
    }
};

// The trailing dot lets a field name follow directly. Callers make a std::string of it first,
// since two char pointers cannot be joined with +.
constexpr const char* kR = "version_info.resources.0.";

// ---- windres ----

constexpr const char* kScript = R"(1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
FILEFLAGSMASK 0x3f
FILEFLAGS 0x3
FILEOS 0x40004
FILETYPE 0x2
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Tarnwick Test\0"
      VALUE "OriginalFilename", "version.dll\0"
    END
    BLOCK "040704e4"
    BEGIN
      VALUE "CompanyName", "Tarnwick Pruefung\0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200, 0x407, 1252
  END
END
)";

// version.dll built once per test program; empty when the tools are missing.
const std::string& WindresDll() {
    // The static keeps the result of the first build for the whole process, the empty path of a
    // failed one included, so a failure is not tried again. The real-file cases use the same DLL.
    static const std::string path = mingw::BuildWithResources(TempDir(), "version", kScript, {}, true);
    return path;
}

TEST(VersionInfo, WindresBlockWithTwoLanguages) {
    // Stops here on an empty path, as every check below would only repeat the same failure.
    ASSERT_FALSE(WindresDll().empty()) << mingw::kResourceToolsFailed;
    OpenOnShared(WindresDll());
    const Reply r;
    const std::string p = kR;
    EXPECT_EQ(r.Number("version_info.resource_count"), 1);
    // The script has no LANGUAGE statement, so this is the language windres gives a resource by
    // default.
    EXPECT_EQ(r.Text(p + "language_id_desc"), "English (United States)");
    EXPECT_EQ(r.Text(p + "key"), "VS_VERSION_INFO");
    EXPECT_EQ(cJSON_IsTrue(r.At(p + "fixed_file_info.signature_valid")), true);
    // FILEVERSION 1,2,3,4 is stored as two 32-bit words, 0x00010002 and 0x00030004. Four different
    // numbers show up swapped words or halves.
    EXPECT_EQ(r.Text(p + "fixed_file_info.file_version"), "1.2.3.4");
    EXPECT_EQ(r.Text(p + "fixed_file_info.product_version"), "5.6.7.8");
    // FILEFLAGS 0x3 sets bits 0x1 and 0x2. Each name is followed by "; ", the last one too, so the
    // trailing separator belongs to the expected text.
    EXPECT_EQ(r.Text(p + "fixed_file_info.file_flags_desc"), "VS_FF_DEBUG (debug build); VS_FF_PRERELEASE (prerelease); ");
    // 0x40004 joins 0x40000 (Windows NT) and 0x4 (Win32).
    EXPECT_EQ(r.Text(p + "fixed_file_info.file_os_desc"), "VOS_NT_WINDOWS32 (Windows NT, Win32)");
    EXPECT_EQ(r.Text(p + "fixed_file_info.file_type_desc"), "VFT_DLL (dynamic-link library)");
    EXPECT_EQ(r.Number(p + "string_table_count"), 2);
    EXPECT_EQ(r.Text(p + "string_tables.0.table_key"), "040904b0");
    // The table key is eight hex digits, language then code page: 0409 and 04b0, which is 1200,
    // UTF-16LE.
    EXPECT_EQ(r.Text(p + "string_tables.0.code_page_desc"), "Unicode (UTF-16LE)");
    EXPECT_EQ(r.Text(p + "string_tables.0.strings.0.key"), "CompanyName");
    // The script ends the value with an explicit \0, which must not show up in the reply's text.
    EXPECT_EQ(r.Text(p + "string_tables.0.strings.0.value"), "Tarnwick Test");
    EXPECT_EQ(r.Text(p + "string_tables.0.strings.1.key"), "OriginalFilename");
    EXPECT_EQ(r.Text(p + "string_tables.0.strings.1.value"), "version.dll");
    // Key 040704e4 splits into language 0x0407 and code page 0x04e4, which is 1252.
    EXPECT_EQ(r.Text(p + "string_tables.1.language_id_desc"), "German (Germany)");
    EXPECT_EQ(r.Text(p + "string_tables.1.strings.0.value"), "Tarnwick Pruefung");
    EXPECT_EQ(r.Number(p + "translation_count"), 2);
    // The Translation value holds pairs of language and code page, so index 1 is 0x407 with 1252.
    EXPECT_EQ(r.Number(p + "translations.1.language_id_dec"), 0x407);
    EXPECT_EQ(r.Number(p + "translations.1.code_page_dec"), 1252);
    // A well-formed block must raise no problem, which guards the malformed cases below against
    // rules that complain too readily.
    EXPECT_EQ(r.Number(p + "problem_count"), 0) << r.Problems();
}

// ---- byte-built blocks ----

// Opens a file whose one version resource holds `block` (`declared_size`
// overrides the data entry's size).
void OpenWithVersion(const Bytes& block, uint32_t declared_size = 0) {
    PeBuilder pe;
    // The section covers RVA 0x2000 to 0x2800 and has file data for all of it. The block starts at
    // 0x2100, so it may take up to 0x700 bytes.
    pe.AddSection(".rsrc", 0x2000, 0x800, 0x400, 0x800, 0x40000040);
    ResourceLayout res;
    // The three levels are type 16 (RT_VERSION), name 1 and language 0x409. A directory with one
    // entry takes 16 + 8 = 0x18 bytes, hence the offsets 0x00, 0x18, 0x30 and 0x48.
    res.Directory(0x00, {IdToDir(16, 0x18)});
    res.Directory(0x18, {IdToDir(1, 0x30)});
    res.Directory(0x30, {IdToData(0x409, 0x48)});
    // The data entry holds an RVA, not an offset within the resource tree. A declared_size of 0
    // means the block's real size, so a size of zero cannot be asked for here.
    res.Data(0x48, 0x2100, declared_size ? declared_size : static_cast<uint32_t>(block.size()), 0);
    pe.PutAtRva(0x2000, res.bytes());
    pe.PutAtRva(0x2100, block);
    // Directory 2 is the resource table. Its size 0x58 is the data entry's offset 0x48 plus the
    // entry's 16 bytes.
    pe.SetDirectory(2, 0x2000, 0x58);
    OpenOnShared(WriteTempFile(pe.Build()));
}

// Pairs a defect with what the reply must still show: the complaint and one decoded value. The
// name becomes part of the test's name, so it may hold only letters, digits and underscores and
// must be unique.
struct MalformedCase {
    const char* name;
    Bytes block;
    const char* reason;      // a text one problem's reason holds
    const char* path;        // a value still read, below the resource
    const char* value;
};

// Starts from well-formed blocks and changes a length, a padding, an order or a signature, so that
// each case carries one defect and its expected reason can be tied to it.
std::vector<MalformedCase> MalformedCases() {
    const Block good = String(u"CompanyName", u"Tarnwick");
    Block too_long = String(u"ProductName", u"Long");
    // 0x400 is far more than the enclosing table holds. The value must still be read, bounded by
    // the parent instead of by this length.
    too_long.length = 0x400;
    Block too_short = String(u"ProductName", u"Short");
    // The header alone is three 16-bit words, 6 bytes, so a length of 4 gives no usable place for
    // a key or a next entry. The case therefore expects only the string before it.
    too_short.length = 4;
    Block no_value = {u"Comments", 1, {}, {}};
    Block bytes_length = String(u"ProductName", u"Counted in bytes");
    // A string's value length should count 16-bit characters. The text has 16 of them but takes at
    // least 32 bytes, so a reader that trusts the number would run past the value.
    bytes_length.value_length = static_cast<int>(Utf16(u"Counted in bytes").size());
    // "A" ends 2 bytes past a 4-byte boundary and the next string follows
    // without padding; its own key then ends on a boundary.
    Block second = String(u"Secnd", u"read");
    // Counted from its own start, header and key take 6 + 12 = 18 bytes, which would call for
    // padding. Here the block starts at offset 18 (6 + 4 + 2 + 6 bytes for "A"), so its key ends
    // at 36, a multiple of 4, and the value must follow at once.
    second.pad_value = false;
    Block unpadded = StringFileInfo({String(u"A", u"xy"), second});
    // children[0] is the string table, so this drops the padding between its two strings.
    unpadded.children[0].pad_children = false;
    Block cut = String(u"Unterminated", u"x");
    // 14 bytes leave room for the header and four characters, so the key reads "Unte" and the
    // block ends before any zero.
    cut.length = 6 + 8;  // the key cut before its zero
    Block fixed_unpadded = Root({StringFileInfo({good})});
    // Header and key take 6 + 32 = 38 bytes, so the fixed information begins at 38 where 40 is
    // expected. Reading at 40 would shift every field by two bytes.
    fixed_unpadded.pad_value = false;  // the key ends 2 bytes past a boundary
    // The other fields keep their values, so the version must still be decoded despite the wrong
    // signature.
    Block bad_signature = Root({StringFileInfo({good})}, FixedInfo(0x12345678));

    // The value path lies in or after the damaged entry where reading can go on, as strings.1 in
    // MissingPadding, and before it where the entry is unusable, as strings.0 in
    // KeyWithoutTerminator.
    return {
        {"LengthLongerThanParent", Root({StringFileInfo({good, too_long})}).Build(), "runs past the end of its parent",
         "string_tables.0.strings.1.value", "Long"},
        {"LengthShorterThanHeader", Root({StringFileInfo({good, too_short})}).Build(),
         "is shorter than its 6-byte header", "string_tables.0.strings.0.value", "Tarnwick"},
        {"KeyWithoutValue", Root({StringFileInfo({good, no_value})}).Build(), "\"Comments\" has no value",
         "string_tables.0.strings.1.key", "Comments"},
        {"ValueLengthInBytes", Root({StringFileInfo({bytes_length})}).Build(), "counts bytes, not characters",
         "string_tables.0.strings.0.value", "Counted in bytes"},
        {"MissingPadding", Root({unpadded}).Build(), "lacks the padding", "string_tables.0.strings.1.value", "read"},
        {"VarFileInfoFirst", Root({VarFileInfo(), StringFileInfo({good})}).Build(),
         "VarFileInfo precedes StringFileInfo", "string_tables.0.strings.0.value", "Tarnwick"},
        {"KeyWithoutTerminator", Root({StringFileInfo({good, cut})}).Build(), "has no terminating zero", "string_tables.0.strings.0.value",
         "Tarnwick"},
        {"FixedInfoWithoutPadding", fixed_unpadded.Build(), "Fixed file information lacks the padding",
         "fixed_file_info.file_version", "1.2.3.4"},
        {"FixedInfoBadSignature", bad_signature.Build(), "signature is 0x12345678", "fixed_file_info.file_version",
         "1.2.3.4"},
    };
}

class MalformedVersionBlock : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedVersionBlock, ReadsWhatItCanAndSaysWhy) {
    const MalformedCase& c = GetParam();
    OpenWithVersion(c.block);
    const Reply r;
    // Damage inside the block is reported under problems; the call itself still succeeds.
    EXPECT_EQ(r.Text("message"), "Version information parsed successfully");
    EXPECT_NE(r.Problems().find(c.reason), std::string::npos) << r.Problems();
    EXPECT_EQ(r.Text(std::string(kR) + c.path), c.value) << r.Problems();
}

// The cases are built while tests are registered, before the first test runs, so MalformedCases
// must not need a server.
INSTANTIATE_TEST_SUITE_P(Rules, MalformedVersionBlock, ::testing::ValuesIn(MalformedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers both sizes that can be too large: the length inside the block and the size in the
// resource's data entry.
TEST(VersionInfo, NeverReadsPastTheResource) {
    // The root claims 0x400 bytes; the resource (and the section's data after
    // it) end long before: the walk stops at the resource's end.
    Block root = Root({StringFileInfo({String(u"CompanyName", u"Tarnwick")})});
    root.length = 0x400;
    const Bytes bytes = root.Build();
    OpenWithVersion(bytes);
    const Reply r;
    EXPECT_NE(r.Problems().find("runs past the end of its parent"), std::string::npos) << r.Problems();
    EXPECT_EQ(r.Text(std::string(kR) + "string_tables.0.strings.0.value"), "Tarnwick");

    // Data that lies past the end of the file: said so, nothing decoded.
    OpenWithVersion(bytes, 0x10000);
    // 0x10000 bytes from RVA 0x2100 go far beyond the section's 0x800. Comparing the whole text
    // shows that this is the only problem, and the missing key shows that the block was not walked
    // at all.
    const Reply outside;
    EXPECT_EQ(outside.Problems(), "Resource data lies outside the file\n");
    EXPECT_EQ(outside.At(std::string(kR) + "key"), nullptr);
}

TEST(VersionInfo, AbsentTableAndAbsentResource) {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    OpenOnShared(WriteTempFile(pe.Build()));
    // The file has one code section and no resource directory. The reply must still carry a count
    // of 0, so a client need not treat the field as optional.
    const Reply none;
    EXPECT_EQ(none.Text("message"), "No valid resource table");
    EXPECT_EQ(none.Number("version_info.resource_count"), 0);
}

// ---- real files against python3-pefile ----

// Prints "<reply path>\t<hex of the expected code-page-936 bytes>" for each value pefile reads.
constexpr const char* kPefileScript = R"PY(
import sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
def put(path, text):
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    print(path + "\t" + text.encode("cp936", "replace").hex())
for i, fixed in enumerate(getattr(pe, "VS_FIXEDFILEINFO", [])):
    p = "version_info.resources.%d.fixed_file_info." % i
    put(p + "file_version", "%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                                            fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF))
    put(p + "product_version", "%d.%d.%d.%d" % (fixed.ProductVersionMS >> 16, fixed.ProductVersionMS & 0xFFFF,
                                               fixed.ProductVersionLS >> 16, fixed.ProductVersionLS & 0xFFFF))
    put(p + "file_type_hex", "0x%08x" % fixed.FileType)
for i, info in enumerate(getattr(pe, "FileInfo", [])):
    p = "version_info.resources.%d." % i
    t = 0
    for block in info:
        if block.Key == b"StringFileInfo":
            for table in block.StringTable:
                put(p + "string_tables.%d.table_key" % t, table.LangID)
                for j, (key, value) in enumerate(table.entries.items()):
                    put(p + "string_tables.%d.strings.%d.key" % (t, j), key)
                    put(p + "string_tables.%d.strings.%d.value" % (t, j), value)
                t += 1
        elif block.Key == b"VarFileInfo":
            # pefile keeps only the last pair of a Translation value.
            for var in block.Var:
                words = var.entry.get(b"Translation", "").split()
                if len(words) == 2:
                    put(p + "translations.last.language_id_hex", "0x%08x" % int(words[0], 16))
                    put(p + "translations.last.code_page_hex", "0x%08x" % int(words[1], 16))
)PY";

// Reverses the scripts' hex(), which keeps tabs and line breaks inside a value from splitting its
// output line. Two digits make one byte, so "5461" gives "Ta"; a single digit left at the end is
// dropped.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Prints the same lines from what exiftool reads (its first string table,
// the tags without a language suffix; -n: numbers as numbers).
constexpr const char* kExiftoolScript = R"PY(
import json, subprocess, sys
tags = json.loads(subprocess.run(["exiftool", "-j", "-n", "-EXE:all", sys.argv[1]], check=True,
                                 capture_output=True).stdout)[0]
def put(path, text):
    print(path + "\t" + str(text).encode("cp936", "replace").hex())
p = "version_info.resources.0."
fixed = {"FileVersionNumber": "file_version", "ProductVersionNumber": "product_version",
         "FileFlagsMask": "file_flags_mask_dec", "FileFlags": "file_flags_dec", "FileOS": "file_os_dec",
         "ObjectFileType": "file_type_dec", "FileSubtype": "file_subtype_dec"}
for tag, key in fixed.items():
    if tag in tags:
        put(p + "fixed_file_info." + key, tags[tag])
if "LanguageCode" in tags:
    put(p + "string_tables.0.table_key:0", tags["LanguageCode"].upper())
    put(p + "string_tables.0.table_key:4", tags["CharacterSet"].upper())
keys = ["CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright", "OriginalFileName",
        "ProductName", "ProductVersion", "Comments", "LegalTrademarks", "PrivateBuild", "SpecialBuild"]
for tag in keys:
    if tag in tags:
        put(p + "string_tables.0.key " + tag.replace("OriginalFileName", "OriginalFilename"), tags[tag])
)PY";

// The value a line names: a reply path; "<path>:N" the four characters of a
// text from N in upper case; "<table path>.key K" the value of the string
// whose key is K.
std::string ValueAt(const ParsedReply& r, const std::string& key) {
    // For "040904b0", ":0" gives "0409" and ":4" gives "04B0". The script upper-cases its side
    // too, so letter case does not count.
    if (const size_t colon = key.find(':'); colon != std::string::npos) {
        std::string part = r.Text(key.substr(0, colon)).substr(std::stoul(key.substr(colon + 1)), 4);
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return part;
    }
    // Exiftool names strings by tag, not by position, so the table is searched. The space in ".key
    // " tells this form from a plain path ending in ".key", and 5 is its length.
    if (const size_t by_key = key.find(".key "); by_key != std::string::npos) {
        const cJSON* strings = r.At(key.substr(0, by_key) + ".strings");
        for (const cJSON* s = strings ? strings->child : nullptr; s; s = s->next)
            if (key.substr(by_key + 5) == cJSON_GetObjectItem(s, "key")->valuestring)
                return cJSON_GetObjectItem(s, "value")->valuestring;
        // The returned text names the key, so the failed comparison shows which string is absent.
        return "<no string " + key + ">";
    }
    // Goes through an integer because to_string of a double would add decimals: 0x40004 must read
    // "262148", as the script prints it, not "262148.000000".
    if (const cJSON* item = r.At(key); cJSON_IsNumber(item)) return std::to_string(static_cast<uint64_t>(item->valuedouble));
    return r.Text(key);
}

// Wine's DLLs and the npm corpus's modules (32-bit ones among them).
ServerProcess& Pe32Server() {
    static ServerProcess server({"--pe32"});
    return server;
}

// Every value the script prints for the file at `path` equals the reply's;
// returns how many.
int ExpectSameAs(const char* script_text, const std::string& path) {
    // Both scripts are written to this one path, so each call replaces the script of the call
    // before.
    const std::string script = TempDir() + "/version_fields.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(script) << script_text;
    // Error output is merged in so that a Python traceback shows in the failure message. A stray
    // warning then counts as a line without a tab and fails below.
    const CommandResult read = RunCommand("/usr/bin/python3 '" + script + "' '" + path + "' 2>&1");
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(Pe32Server().Call("Open", {path}).status, 200) << path;
    const ParsedReply r(Pe32Server().Call("VersionInfo"));
    int checked = 0;
    for (const std::string& line : Lines(read.output)) {
        const size_t tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << line;
        // ASSERT cannot be used in a function that returns a value, so the loop skips the line
        // itself before npos reaches substr.
        if (tab == std::string::npos) continue;
        std::string key = line.substr(0, tab);
        // The script cannot know the reply's index. For
        // "version_info.resources.0.translations.last.code_page_hex" the count is read from
        // "version_info.resources.0", and with 2 translations "last" becomes "1".
        if (const size_t last = key.find(".last."); last != std::string::npos) {
            const std::string resource = key.substr(0, key.rfind('.', last - 1));
            const double count = r.Number(resource + ".translation_count");
            key.replace(last + 1, 4, std::to_string(static_cast<int>(count) - 1));
        }
        EXPECT_EQ(ValueAt(r, key), Unhex(line.substr(tab + 1))) << path << ": " << key;
        ++checked;
    }
    return checked;
}

// "version.dll": the windres DLL; a Wine DLL by its name; an npm corpus
// module by its label (fetched; nothing when the registry is unreachable).
std::optional<std::string> RealFile(const std::string& name) {
    if (name == "version.dll") return WindresDll();
    for (const npm::CorpusFile& module : {npm::kBufferUtilIa32, npm::kUtf8ValidateIa32, npm::k7zaIa32, npm::k7zaArm64})
        if (name == module.label) {
            const npm::Fetched fetched = npm::Fetch(module);
            // An unreachable registry only leads to a skipped test; any other failed fetch is a
            // test failure.
            if (!fetched.path && !fetched.unreachable) ADD_FAILURE() << name << ": " << fetched.problem;
            return fetched.path;
        }
    const std::string path = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/" + name;
    if (!std::ifstream(path)) return std::nullopt;
    return path;
}

class VersionInfoRealFiles : public ::testing::TestWithParam<std::string> {};

TEST_P(VersionInfoRealFiles, EveryValuePefileAndExiftoolReadMatches) {
    const std::optional<std::string> path = RealFile(GetParam());
    // An empty path comes from a failed windres build, no path from a file that is not installed
    // or not fetched.
    if (!path || path->empty()) GTEST_SKIP() << GetParam() << " is not at hand";
    // The minimum counts stop a script that printed little from passing unnoticed. Pefile's fixed
    // information alone gives three lines, so at least one more is required. For version.dll the
    // exiftool script can print 7 fixed fields, 2 key halves and 2 strings, 11 in all.
    EXPECT_GT(ExpectSameAs(kPefileScript, *path), 3) << GetParam();
    EXPECT_GT(ExpectSameAs(kExiftoolScript, *path), 10) << GetParam();
}

// Test names may not hold a dot, so "user32.dll" is cut to "user32".
INSTANTIATE_TEST_SUITE_P(Files, VersionInfoRealFiles,
                         ::testing::Values("version.dll", "user32.dll", "shell32.dll", "comctl32.dll", "kernel32.dll",
                                           "ntdll.dll", "ole32.dll", npm::k7zaIa32.label, npm::k7zaArm64.label),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace

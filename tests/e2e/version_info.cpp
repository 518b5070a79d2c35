// VersionInfo: a version block built by windres (two string tables, two
// translations), byte-built malformed blocks (each read as far as it goes,
// with a reason), and real files cross-checked with python3-pefile.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/parsed_reply.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

struct Reply : ParsedReply {
    Reply() : ParsedReply(Call("VersionInfo")) {}
    // Every "reason" of the first resource's problems, joined by newlines.
    std::string Problems() const {
        std::string all;
        const cJSON* problems = At("version_info.resources.0.problems");
        for (const cJSON* p = problems ? problems->child : nullptr; p; p = p->next)
            all += std::string(cJSON_GetObjectItem(p, "reason")->valuestring) + "\n";
        return all;
    }
};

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
    static const std::string path = [] {
        const std::string dir = TempDir();
        std::ofstream(dir + "/version.rc") << kScript;
        std::ofstream(dir + "/version.c") << "int value;\n";
        const CommandResult built = RunCommand(
            "cd '" + dir + "' && x86_64-w64-mingw32-windres version.rc -O coff -o version_res.o && "
            "x86_64-w64-mingw32-gcc -shared -o version.dll version.c version_res.o 2>&1");
        return built.status == 0 ? dir + "/version.dll" : std::string();
    }();
    return path;
}

TEST(VersionInfo, WindresBlockWithTwoLanguages) {
    ASSERT_FALSE(WindresDll().empty()) << "x86_64-w64-mingw32-windres/gcc failed (install-deps.sh installs them)";
    OpenOnShared(WindresDll());
    const Reply r;
    const std::string p = kR;
    EXPECT_EQ(r.Number("version_info.resource_count"), 1);
    EXPECT_EQ(r.Text(p + "language_id_desc"), "English (United States)");
    EXPECT_EQ(r.Text(p + "key"), "VS_VERSION_INFO");
    EXPECT_EQ(cJSON_IsTrue(r.At(p + "fixed_file_info.signature_valid")), true);
    EXPECT_EQ(r.Text(p + "fixed_file_info.file_version"), "1.2.3.4");
    EXPECT_EQ(r.Text(p + "fixed_file_info.product_version"), "5.6.7.8");
    EXPECT_EQ(r.Text(p + "fixed_file_info.file_flags_desc"), "VS_FF_DEBUG (debug build); VS_FF_PRERELEASE (prerelease); ");
    EXPECT_EQ(r.Text(p + "fixed_file_info.file_os_desc"), "VOS_NT_WINDOWS32 (Windows NT, Win32)");
    EXPECT_EQ(r.Text(p + "fixed_file_info.file_type_desc"), "VFT_DLL (dynamic-link library)");
    EXPECT_EQ(r.Number(p + "string_table_count"), 2);
    EXPECT_EQ(r.Text(p + "string_tables.0.table_key"), "040904b0");
    EXPECT_EQ(r.Text(p + "string_tables.0.code_page_desc"), "Unicode (UTF-16LE)");
    EXPECT_EQ(r.Text(p + "string_tables.0.strings.0.key"), "CompanyName");
    EXPECT_EQ(r.Text(p + "string_tables.0.strings.0.value"), "Tarnwick Test");
    EXPECT_EQ(r.Text(p + "string_tables.0.strings.1.key"), "OriginalFilename");
    EXPECT_EQ(r.Text(p + "string_tables.0.strings.1.value"), "version.dll");
    EXPECT_EQ(r.Text(p + "string_tables.1.language_id_desc"), "German (Germany)");
    EXPECT_EQ(r.Text(p + "string_tables.1.strings.0.value"), "Tarnwick Pruefung");
    EXPECT_EQ(r.Number(p + "translation_count"), 2);
    EXPECT_EQ(r.Number(p + "translations.1.language_id_dec"), 0x407);
    EXPECT_EQ(r.Number(p + "translations.1.code_page_dec"), 1252);
    EXPECT_EQ(r.Number(p + "problem_count"), 0) << r.Problems();
}

// ---- byte-built blocks ----

void Put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Pad4(Bytes& out) {
    while (out.size() % 4) out.push_back(0);
}
Bytes Utf16(const std::u16string& text, bool terminate = true) {
    Bytes out;
    for (char16_t c : text) Put16(out, static_cast<uint16_t>(c));
    if (terminate) Put16(out, 0);
    return out;
}

// A block: header, key, padding, value, padding, children (each padded to 4
// unless `pad_children` is false). wLength and wValueLength are the true ones
// unless given.
struct Block {
    std::u16string key;
    uint16_t type = 1;
    Bytes value;
    std::vector<Block> children;
    int length = -1;
    int value_length = -1;  // -1: the value's characters (text) or bytes
    bool pad_children = true;
    bool pad_value = true;

    Bytes Build() const {
        Bytes out(6, 0);
        const Bytes k = Utf16(key);
        out.insert(out.end(), k.begin(), k.end());
        if (pad_value) Pad4(out);
        out.insert(out.end(), value.begin(), value.end());
        for (const Block& child : children) {
            if (pad_children) Pad4(out);
            const Bytes c = child.Build();
            out.insert(out.end(), c.begin(), c.end());
        }
        const uint16_t len = static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(out.size()));
        const uint16_t vlen = static_cast<uint16_t>(
            value_length >= 0 ? value_length : static_cast<int>(type == 1 ? value.size() / 2 : value.size()));
        out[0] = static_cast<uint8_t>(len);
        out[1] = static_cast<uint8_t>(len >> 8);
        out[2] = static_cast<uint8_t>(vlen);
        out[3] = static_cast<uint8_t>(vlen >> 8);
        out[4] = static_cast<uint8_t>(type);
        return out;
    }
};

Block String(const std::u16string& key, const std::u16string& value) { return {key, 1, Utf16(value), {}}; }

Bytes FixedInfo(uint32_t signature = 0xFEEF04BD) {
    Bytes out(52, 0);
    const uint32_t fields[] = {signature, 0x10000, 0x00010002, 0x00030004, 0x00050006, 0x00070008};
    for (size_t i = 0; i < std::size(fields); ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
    return out;
}

Block StringFileInfo(std::vector<Block> strings) {
    return {u"StringFileInfo", 1, {}, {Block{u"040904b0", 1, {}, std::move(strings)}}};
}
Block VarFileInfo() {
    return {u"VarFileInfo", 1, {}, {Block{u"Translation", 0, {0x09, 0x04, 0xB0, 0x04}, {}}}};
}
Block Root(std::vector<Block> children, Bytes fixed = FixedInfo()) {
    return {u"VS_VERSION_INFO", 0, std::move(fixed), std::move(children)};
}

// Opens a file whose one version resource holds `block` (`declared_size`
// overrides the data entry's size).
void OpenWithVersion(const Bytes& block, uint32_t declared_size = 0) {
    PeBuilder pe;
    pe.AddSection(".rsrc", 0x2000, 0x800, 0x400, 0x800, 0x40000040);
    ResourceLayout res;
    res.Directory(0x00, {IdToDir(16, 0x18)});
    res.Directory(0x18, {IdToDir(1, 0x30)});
    res.Directory(0x30, {IdToData(0x409, 0x48)});
    res.Data(0x48, 0x2100, declared_size ? declared_size : static_cast<uint32_t>(block.size()), 0);
    pe.PutAtRva(0x2000, res.bytes());
    pe.PutAtRva(0x2100, block);
    pe.SetDirectory(2, 0x2000, 0x58);
    OpenOnShared(WriteTempFile(pe.Build()));
}

struct MalformedCase {
    const char* name;
    Bytes block;
    const char* reason;      // a text one problem's reason holds
    const char* path;        // a value still read, below the resource
    const char* value;
};

std::vector<MalformedCase> MalformedCases() {
    const Block good = String(u"CompanyName", u"Tarnwick");
    Block too_long = String(u"ProductName", u"Long");
    too_long.length = 0x400;
    Block too_short = String(u"ProductName", u"Short");
    too_short.length = 4;
    Block no_value = {u"Comments", 1, {}, {}};
    Block bytes_length = String(u"ProductName", u"Counted in bytes");
    bytes_length.value_length = static_cast<int>(Utf16(u"Counted in bytes").size());
    // "A" ends 2 bytes past a 4-byte boundary and the next string follows
    // without padding; its own key then ends on a boundary.
    Block second = String(u"Secnd", u"read");
    second.pad_value = false;
    Block unpadded = StringFileInfo({String(u"A", u"xy"), second});
    unpadded.children[0].pad_children = false;
    Block cut = String(u"Unterminated", u"x");
    cut.length = 6 + 8;  // the key cut before its zero
    Block fixed_unpadded = Root({StringFileInfo({good})});
    fixed_unpadded.pad_value = false;  // the key ends 2 bytes past a boundary
    Block bad_signature = Root({StringFileInfo({good})}, FixedInfo(0x12345678));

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
    EXPECT_EQ(r.Text("message"), "Version information parsed successfully");
    EXPECT_NE(r.Problems().find(c.reason), std::string::npos) << r.Problems();
    EXPECT_EQ(r.Text(std::string(kR) + c.path), c.value) << r.Problems();
}

INSTANTIATE_TEST_SUITE_P(Rules, MalformedVersionBlock, ::testing::ValuesIn(MalformedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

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
    const Reply outside;
    EXPECT_EQ(outside.Problems(), "Resource data lies outside the file\n");
    EXPECT_EQ(outside.At(std::string(kR) + "key"), nullptr);
}

TEST(VersionInfo, AbsentTableAndAbsentResource) {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    OpenOnShared(WriteTempFile(pe.Build()));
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

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class VersionInfoAgainstPefile : public ::testing::TestWithParam<std::string> {};

TEST_P(VersionInfoAgainstPefile, EveryValuePefileReadsMatches) {
    const std::string path = GetParam() == "version.dll" ? WindresDll()
                                                         : "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/" + GetParam();
    if (path.empty() || !std::ifstream(path)) GTEST_SKIP() << GetParam() << " is not installed";
    std::ofstream(TempDir() + "/version_fields.py") << kPefileScript;
    const CommandResult pefile = RunCommand("/usr/bin/python3 '" + TempDir() + "/version_fields.py' '" + path + "' 2>&1");
    ASSERT_EQ(pefile.status, 0) << pefile.output;
    OpenOnShared(path);
    const Reply r;
    int checked = 0;
    for (const std::string& line : Lines(pefile.output)) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::string key = line.substr(0, tab);
        if (const size_t last = key.find(".last."); last != std::string::npos) {
            const std::string resource = key.substr(0, key.rfind('.', last - 1));
            const double count = r.Number(resource + ".translation_count");
            key.replace(last + 1, 4, std::to_string(static_cast<int>(count) - 1));
        }
        EXPECT_EQ(r.Text(key), Unhex(line.substr(tab + 1))) << GetParam() << ": " << key;
        ++checked;
    }
    EXPECT_GT(checked, 3) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Files, VersionInfoAgainstPefile,
                         ::testing::Values("version.dll", "user32.dll", "shell32.dll", "comctl32.dll"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace

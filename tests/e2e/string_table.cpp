// StringTable: blocks built by windres (two languages, IDs in several
// blocks), byte-built blocks cut short, and real files cross-checked with
// python3-pefile.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "support/command.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// (language ID, string ID, text) of every string of the reply.
using Entry = std::tuple<int, int, std::string>;

// The constructor queries whichever file the shared server opened last, so a Reply must be created
// after OpenOnShared. It owns the parsed tree, and pointers returned by At are valid only while
// the Reply lives.
struct Reply {
    cJSON* json = nullptr;
    Reply() : json(cJSON_Parse(Call("StringTable").body.c_str())) {}
    ~Reply() { cJSON_Delete(json); }
    const cJSON* At(const std::string& path) const { return FindPath(json, "result." + path); }
    // A missing or non-string item becomes a marker text holding the path, so a failed comparison
    // names the field instead of dereferencing null.
    std::string Text(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsString(item) ? item->valuestring : "<missing " + path + ">";
    }
    // A set makes the comparison independent of block order, but it also collapses duplicates,
    // which is why the windres test checks string_count separately.
    std::set<Entry> Entries() const {
        std::set<Entry> all;
        const cJSON* blocks = At("string_table_info.blocks");
        // A reply without blocks, or a block with an empty strings array, contributes nothing, so
        // the result may be an empty set.
        for (const cJSON* b = blocks ? blocks->child : nullptr; b; b = b->next) {
            const int language = cJSON_GetObjectItem(b, "language_id_dec")->valueint;
            for (const cJSON* s = cJSON_GetObjectItem(b, "strings")->child; s; s = s->next)
                all.emplace(language, cJSON_GetObjectItem(s, "string_id_dec")->valueint,
                            cJSON_GetObjectItem(s, "text")->valuestring);
        }
        return all;
    }
};

// A language ID is the sublanguage shifted left by 10 plus the primary language: 9, 1 gives 0x409
// and 7, 1 gives 0x407. A block holds 16 IDs, so 1 and 2 share block 1, 17 falls in block 2 and
// 4100 in block 257 (4100 / 16 + 1).
constexpr const char* kScript = R"(LANGUAGE 9, 1
STRINGTABLE
BEGIN
  1 "first"
  2 "second"
  17 "seventeen"
  4100 "far away"
END
LANGUAGE 7, 1
STRINGTABLE
BEGIN
  1 "erste"
END
)";

// The DLL is built once per process, on first use. A failed build is remembered as an empty path,
// which one test treats as a failure and the other as a skip.
const std::string& WindresDll() {
    static const std::string path = [] {
        const std::string dir = TempDir();
        // The temporary streams close at the end of their statements, so both sources are on disk
        // before the compiler runs.
        std::ofstream(dir + "/strings.rc") << kScript;
        std::ofstream(dir + "/strings.c") << "int value;\n";
        const CommandResult built = RunCommand(
            "cd '" + dir + "' && x86_64-w64-mingw32-windres strings.rc -O coff -o strings_res.o && "
            "x86_64-w64-mingw32-gcc -shared -o strings.dll strings.c strings_res.o 2>&1");
        return built.status == 0 ? dir + "/strings.dll" : std::string();
    }();
    return path;
}

TEST(StringTable, WindresBlocksInTwoLanguages) {
    ASSERT_FALSE(WindresDll().empty()) << "x86_64-w64-mingw32-windres/gcc failed (install-deps.sh installs them)";
    OpenOnShared(WindresDll());
    const Reply r;
    EXPECT_EQ(r.Text("message"), "String table parsed successfully");
    const std::set<Entry> expected = {{0x409, 1, "first"},     {0x409, 2, "second"}, {0x409, 17, "seventeen"},
                                      {0x409, 4100, "far away"}, {0x407, 1, "erste"}};
    EXPECT_EQ(r.Entries(), expected);
    const cJSON* count = r.At("string_table_info.string_count");
    // The fallback of -1 can't equal the expected count, so a missing field fails too.
    EXPECT_EQ(count ? count->valueint : -1, 5);
}

// A file whose one RT_STRING block (ID 2: strings 16 to 31) holds `block`,
// with the data entry declaring `declared` bytes.
void OpenWithBlock(const Bytes& block, uint32_t declared) {
    PeBuilder pe;
    pe.AddSection(".rsrc", 0x2000, 0x200, 0x400, 0x200, 0x40000040);
    ResourceLayout res;
    // Each directory takes 16 bytes plus 8 for its one entry, hence the steps of 0x18. The levels
    // are type 6, block 2 and language 0x409; the 16-byte data entry at 0x48 ends at 0x58, the
    // directory size set below.
    res.Directory(0x00, {IdToDir(6, 0x18)});
    res.Directory(0x18, {IdToDir(2, 0x30)});
    res.Directory(0x30, {IdToData(0x409, 0x48)});
    // RVA 0x21F0 is file offset 0x5F0, leaving 16 bytes before the section ends: the 12-byte block
    // fits, a declared 0x100 doesn't.
    res.Data(0x48, 0x21F0, declared, 0);
    pe.PutAtRva(0x2000, res.bytes());
    pe.PutAtRva(0x21F0, block);
    pe.SetDirectory(2, 0x2000, 0x58);
    OpenOnShared(WriteTempFile(pe.Build()));
}

TEST(StringTable, BlocksCutShortAreReadUpToTheirEnd) {
    // String 16 "ab", then string 17 claims 5 units but the resource holds 2.
    const Bytes block = {2, 0, 'a', 0, 'b', 0, 5, 0, 'c', 0, 'd', 0};
    // Both strings take 6 bytes here, a 2-byte count and two units, so the 12 declared bytes end
    // three units before string 17 would.
    OpenWithBlock(block, static_cast<uint32_t>(block.size()));
    const Reply r;
    const std::set<Entry> expected = {{0x409, 16, "ab"}, {0x409, 17, "cd"}};
    EXPECT_EQ(r.Entries(), expected);
    EXPECT_EQ(r.Text("string_table_info.blocks.0.strings.1.warning"),
              "The resource ends before the string does; text cut there");
    EXPECT_EQ(r.Text("string_table_info.blocks.0.block_warning"),
              "The resource ends before the block's sixteenth string");

    // The data entry reaches past the end of the file (the section ends at 0x600).
    OpenWithBlock(block, 0x100);
    const Reply outside;
    EXPECT_EQ(outside.Text("string_table_info.blocks.0.block_warning"), "Resource data lies outside the file");
    EXPECT_TRUE(outside.Entries().empty());
}

// Prints "<string ID>\t<hex of the code-page-936 text>" per string pefile reads (pefile merges the
// languages of a block, the last one read winning).
constexpr const char* kPefileScript = R"PY(
import sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
for kind in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None) and pe.DIRECTORY_ENTRY_RESOURCE.entries or []:
    if kind.id != 6:
        continue
    for name in kind.directory.entries:
        for sid, text in getattr(name.directory, "strings", {}).items():
            print("%d\t%s" % (sid, text.encode("cp936", "replace").hex()))
)PY";

// Digits are taken in pairs; an empty text gives an empty string and an unpaired last digit is
// dropped.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class StringTableAgainstPefile : public ::testing::TestWithParam<std::string> {};

TEST_P(StringTableAgainstPefile, EveryStringPefileReadsMatches) {
    const std::string path = GetParam() == "strings.dll" ? WindresDll()
                                                         : "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/" + GetParam();
    if (path.empty() || !std::ifstream(path)) GTEST_SKIP() << GetParam() << " is not installed";
    std::ofstream(TempDir() + "/string_table.py") << kPefileScript;
    const CommandResult pefile = RunCommand("/usr/bin/python3 '" + TempDir() + "/string_table.py' '" + path + "' 2>&1");
    ASSERT_EQ(pefile.status, 0) << pefile.output;
    std::map<int, std::string> expected;
    for (const std::string& line : Lines(pefile.output)) {
        if (line.empty()) continue;
        // The text travels as hex, so tabs or newlines inside a string can't break the line
        // format.
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        expected[std::stoi(line.substr(0, tab))] = Unhex(line.substr(tab + 1));
    }
    OpenOnShared(path);
    std::map<int, std::string> ours;  // the highest language winning: pefile reads a sorted tree last to it
    // The set is ordered by language first, so a higher language overwrites a lower one with the
    // same ID. Entries returns copies, which outlive the temporary Reply.
    for (const auto& [language, id, text] : Reply().Entries()) ours[id] = text;
    EXPECT_EQ(ours, expected) << GetParam();
    // Without this, two empty maps would pass as a match.
    EXPECT_FALSE(expected.empty()) << GetParam();
}

// Test names can't contain a dot, so the extension is cut: "user32.dll" becomes "user32".
INSTANTIATE_TEST_SUITE_P(Files, StringTableAgainstPefile,
                         ::testing::Values("strings.dll", "user32.dll", "shell32.dll", "comctl32.dll"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace

// Resource over fixture files.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "platform/codepage.h"
#include "support/pe_builder.h"
#include "support/import_export_expect.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;
using namespace tarnwick::test::expect;
using tarnwick::platform::Utf8ToCp936;

namespace {

// Expected data_foa when no section covers the RVA. In the first test 0x9000 lies in neither
// section, so its reply carries this value; Data() takes a 64-bit foa to let it through.
constexpr uint64_t kNotFound = UINT64_MAX;
// Together with kRootFoa this fixes the mapping that the expected replies rely on: file offset =
// RVA - 0x2000 + 0x600. For example, RVA 0x2210 becomes 0x810.
constexpr uint32_t kRoot = 0x2000;     // resource RVA
constexpr uint32_t kRootFoa = 0x600;   // .rsrc raw data starts where .text's ends

// Puts the layout at the start of .rsrc, whose 0x400 raw bytes run from 0x600 to 0xA00, so a
// layout must fit in 0x400 bytes. `size` goes only into the data directory entry and is not
// measured from the layout, which lets a test declare what it likes.
PeBuilder WithResources(const ResourceLayout& layout, uint32_t size) {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".rsrc", kRoot, 0x400, kRootFoa, 0x400, 0x40000040);
    pe.PutAtRva(kRoot, layout.bytes());
    // Index 2 is the resource table's slot in the PE data directories.
    pe.SetDirectory(2, kRoot, size);
    return pe;
}

// The reply with the root's address in our memory replaced by ADDR, after
// checking that its two forms agree.
std::string Masked(const std::string& body) {
    // The first group captures the hex digits without 0x, the second the decimal digits. Both
    // fields must stand side by side in this order to match.
    static const std::regex base("\"root_dir_base_hex\":\"0x([0-9a-f]+)\",\"root_dir_base_dec\":([0-9]+)");
    std::smatch m;
    // An error reply has no root address. Without a match the checks are skipped and the body
    // keeps its text, so a success reply lacking the fields still fails the later comparison with
    // Success().
    if (std::regex_search(body, m, base)) {
        EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16), std::stoull(m[2].str())) << body;
        EXPECT_NE(std::stoull(m[2].str()), 0u);
    }
    // The decimal ADDR has no quotes, so the result is no longer valid JSON. It is meant for text
    // comparison only, and Success() must spell the same placeholders.
    return std::regex_replace(WithoutTimestamp(body), base, "\"root_dir_base_hex\":\"ADDR\",\"root_dir_base_dec\":ADDR");
}

// `at` is the directory's offset from the root; both addresses come from it, so 0x30 gives RVA
// 0x2030 and file offset 0x630. The replies are compared as text, so the order of the fields here
// matters as much as their values.
std::string Dir(const char* type, unsigned level, uint32_t at, unsigned named, unsigned ids,
                const std::vector<std::string>& entries) {
    return Obj({F("directory_type", S(type)), F("level", N(level)), HD("dir_rva", kRoot + at),
                HD("dir_foa", kRootFoa + at), F("named_entry_count", N(named)), F("id_entry_count", N(ids)),
                F("total_entry_count", N(named + ids)), "\"entries\":" + Arr(entries)});
}

// Returns bare fields without braces, which Child(), Data() and Invalid() wrap together with their
// own. `length` counts the UTF-16 units in the name record, not the bytes shown: a two-character
// Chinese name has length 2 but takes four bytes in code page 936. `index` starts at 1.
std::string Named(unsigned index, uint32_t offset, const std::string& name, unsigned length) {
    return Join({F("entry_index", N(index)), HD("offset_to_dir_or_data", offset), F("entry_type", S("Named Entry")),
                 F("entry_name", S(name)), F("name_length", N(length))});
}

// A brace-less head like the one from Named(). The description depends on the level: the type's
// name at level 1, a fixed text at levels 2 and 3.
std::string Id(unsigned index, uint32_t offset, uint16_t id, const char* desc) {
    std::string out = Join({F("entry_index", N(index)), HD("offset_to_dir_or_data", offset),
                            F("entry_type", S("ID Entry")), HD("entry_id", id)});
    // A null `desc` drops the whole field rather than writing an empty one, as the reply does for
    // type ID 0.
    if (desc) out += "," + F("entry_id_desc", S(desc));
    return out;
}

// `dir` is finished JSON from Dir(), so it is inserted as it is; passing it through S() would turn
// it into a string.
std::string Child(const std::string& head, const std::string& dir) {
    return Obj({head, F("content_type", S("Child Directory")), "\"child_directory\":" + dir});
}

std::string Data(const std::string& head, uint32_t rva, uint64_t foa, uint32_t size, uint32_t code_page) {
    return Obj({head, F("content_type", S("Resource Data")), HD("data_rva", rva), HD("data_foa", foa),
                HD("data_size", size), HD("code_page", code_page),
                F("code_page_desc", S("Used for resource localization encoding (e.g., 936 corresponds to GB2312)"))});
}

// Expected form of a data entry met at a level other than 3. It has no data_rva, data_size or
// code_page, because such an entry gets only the warning.
std::string Invalid(const std::string& head) {
    return Obj({head, F("content_type", S("Invalid Data Entry")),
                F("warning", S("Data entry appears in non-language-level directory (does not comply with PE "
                               "specification)"))});
}

// Compare this only with a body that went through Masked(), since the root address is written as
// ADDR. The arrows in the description are converted because the expected reply holds code page 936
// bytes, not UTF-8.
std::string Success(uint32_t size, const std::string& root) {
    return Envelope(
        "success",
        Obj({F("message", S("The complete information of the resource table was successfully parsed")),
             "\"resource_info\":" +
                 Obj({"\"resource_global_info\":" +
                          Obj({HD("resource_dir_rva", kRoot), HD("resource_dir_foa", kRootFoa),
                               HD("resource_dir_size", size),
                               "\"root_dir_base_hex\":\"ADDR\",\"root_dir_base_dec\":ADDR",
                               F("directory_structure_desc",
                                   S(Utf8ToCp936("Level 3 Directory: type directory → name/id directory → language "
                                               "directory (resource data under language directory)")))}),
                      "\"root_resource_directory\":" + root})}));
}

std::string Error(const std::string& text) { return Envelope("error", Obj({F("error", S(text))})); }

const std::string kCycle = "Child directory is already on the path from the root directory (cycle), not entered again";

}  // namespace

TEST(Resource, ReportsTheTreeWithNamedAndIdEntriesAtEachLevel) {
    ResourceLayout res;
    // A directory takes 16 bytes plus 8 for each entry, so the root's four entries end at 0x30,
    // where the next directory starts. Names follow from 0xC8 and 16-byte data records from 0xF0.
    // The entries pointing to 0x120 sit at levels 1 and 2 and have no record written there.
    res.Directory(0x00, {NamedToDir(0xC8, 0x30), IdToDir(16, 0x50), IdToDir(24, 0x68), IdToData(0, 0x120)})
        .Directory(0x30, {NamedToDir(0xD8, 0x80), IdToData(7, 0x120)})
        .Directory(0x50, {IdToDir(1, 0x98)})
        .Directory(0x68, {NamedToDir(0xE0, 0xB8)})
        .Directory(0x80, {IdToData(0x804, 0xF0)})
        .Directory(0x98, {NamedToData(0xE4, 0x110), IdToData(0x409, 0x100)})
        .Directory(0xB8, {})
        .Name(0xC8, u"MYTYPE")
        .Name(0xD8, u"名字")
        .Name(0xE0, u"")
        .Name(0xE4, u"A\u0E01\U0001F600")  // a BMP and a supplementary character that code page 936 lacks
        .Data(0xF0, 0x2200, 0x10, 936)
        .Data(0x100, 0x2210, 0x20, 1252)
        .Data(0x110, 0x9000, 4, 0);
    // Call() names no file, so it answers for the one opened last on the shared server. Each test
    // must therefore open its own file first.
    OpenOnShared(WriteTempFile(WithResources(res, 0x130).Build()));

    // The expected text is built from the leaves up, since each directory is embedded whole in its
    // parent's entry.
    const std::string l3a = Dir("Language Directory", 3, 0x80, 0, 1,
                                {Data(Id(1, 0xF0, 0x804, "Language ID"), 0x2200, 0x800, 0x10, 936)});
    const std::string l2a = Dir("Name/ID Directory", 2, 0x30, 1, 1,
                                {Child(Named(1, 0x80, Utf8ToCp936("名字"), 2), l3a),
                                 Invalid(Id(2, 0x120, 7, "Resource ID"))});
    // The last two characters each become one question mark, yet the length is 4: one unit for A,
    // one for U+0E01 and a surrogate pair for U+1F600. RVA 0x2210 maps to 0x810, while 0x9000 maps
    // nowhere.
    const std::string l3b = Dir("Language Directory", 3, 0x98, 1, 1,
                                {Data(Named(1, 0x110, "A??", 4), 0x9000, kNotFound, 4, 0),
                                 Data(Id(2, 0x100, 0x409, "Language ID"), 0x2210, 0x810, 0x20, 1252)});
    const std::string l2b = Dir("Name/ID Directory", 2, 0x50, 0, 1, {Child(Id(1, 0x98, 1, "Resource ID"), l3b)});
    // An empty name and a directory without entries are both valid: the reply shows length 0 and
    // an empty array, with no warning.
    const std::string l2c = Dir("Name/ID Directory", 2, 0x68, 1, 0,
                                {Child(Named(1, 0xB8, "", 0), Dir("Language Directory", 3, 0xB8, 0, 0, {}))});
    // Named entries come before ID entries and entry_index runs on across both, so the first ID
    // entry has index 2.
    const std::string root = Dir("Type Directory", 1, 0x00, 1, 3,
                                 {Child(Named(1, 0x30, "MYTYPE", 6), l2a),
                                  Child(Id(2, 0x50, 16, "Version Information"), l2b),
                                  Child(Id(3, 0x68, 24, "Unknown Type"), l2c), Invalid(Id(4, 0x120, 0, nullptr))});
    // The extra argument must change nothing in the reply.
    const HttpResponse r = Call("Resource", {"ignored"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Masked(r.body), Success(0x130, root));
}

TEST(Resource, NoTableRootOutsideEverySectionAndNoFile) {
    // Either value being zero is enough to mean that there is no table, so each is tried with the
    // other left nonzero. The answer is a success with a reason, not an error.
    for (auto [rva, size] : {std::pair<uint32_t, uint32_t>{0, 0x100}, {kRoot, 0}}) {
        PeBuilder pe = WithResources(ResourceLayout().Directory(0, {}), 0);
        pe.SetDirectory(2, rva, size);
        OpenOnShared(WriteTempFile(pe.Build()));
        const HttpResponse r = Call("Resource");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(WithoutTimestamp(r.body),
                  Envelope("success",
                           Obj({"\"resource_info\":" +
                                    Obj({F("reason", S("No valid resource table (resource table entry RVA or size 0 "
                                                       "in data directory table)"))}),
                                F("message", S("No valid resource table"))})));
    }
    PeBuilder nowhere = WithResources(ResourceLayout().Directory(0, {}), 0x10);
    // RVA and size are both nonzero here, but 0x8000 lies outside .text and .rsrc, so no root can
    // be located. Unlike a missing table, this is answered with status 400.
    nowhere.SetDirectory(2, 0x8000, 0x10);
    OpenOnShared(WriteTempFile(nowhere.Build()));
    HttpResponse r = Call("Resource");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Error("The resource table root directory pointer is null, unable to parse the resource data"));

    // Leaves the shared server with no open file, which the next call needs to get its error.
    EXPECT_EQ(Call("Close").status, 200);
    r = Call("Resource");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(WithoutTimestamp(r.body), Error("PE file is not opened, please call open first"));
}

TEST(Resource, CycleIsNotEnteredAgain) {
    // Root -> 0x18, whose entries lead back to the root and to itself.
    ResourceLayout res;
    res.Directory(0x00, {IdToDir(3, 0x18)}).Directory(0x18, {IdToDir(1, 0x00), IdToDir(2, 0x18)});
    OpenOnShared(WriteTempFile(WithResources(res, 0x30).Build()));
    // The repeated entries keep their head and content type but carry a warning in place of
    // child_directory, so Child() does not fit. The first leads back to an ancestor, the second to
    // the directory that holds it.
    const std::string l2 = Dir("Name/ID Directory", 2, 0x18, 0, 2,
                               {Obj({Id(1, 0x00, 1, "Resource ID"), F("content_type", S("Child Directory")),
                                     F("warning", S(kCycle))}),
                                Obj({Id(2, 0x18, 2, "Resource ID"), F("content_type", S("Child Directory")),
                                     F("warning", S(kCycle))})});
    const HttpResponse r = Call("Resource");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Masked(r.body), Success(0x30, Dir("Type Directory", 1, 0, 0, 1, {Child(Id(1, 0x18, 3, "Icon"), l2)})));
}

namespace {

// A chain of `depth` directories of one ID entry each; the last holds a data entry.
ResourceLayout Chain(unsigned depth) {
    ResourceLayout res;
    for (unsigned i = 0; i < depth; ++i) {
        // 0x18 is a 16-byte header plus one 8-byte entry, so the directories lie end to end. A
        // depth of 40 takes 0x3C0 bytes and still fits the 0x400 of .rsrc.
        const uint32_t at = i * 0x18;
        // The entry ID equals the directory's position, so the root's entry has ID 0.
        res.Directory(at, {i + 1 < depth ? IdToDir(static_cast<uint16_t>(i), at + 0x18) : IdToData(9, 0)});
    }
    return res;
}

// Follows the first entry's child directories from the root; returns the levels seen.
std::vector<std::string> Walk(const std::string& body, std::string* last_warning) {
    std::vector<std::string> seen;
    cJSON* json = cJSON_Parse(body.c_str());
    // cJSON lookups pass a null through, so a body that does not parse or has no tree gives an
    // empty list.
    cJSON* dir = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "result"), "resource_info"),
        "root_resource_directory");
    while (dir) {
        // Each directory on the way needs a first entry, because content_type is read from it.
        // Chain() gives every directory one.
        cJSON* entry = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(dir, "entries"), 0);
        // Absent for the root of a chain, whose entry has type ID 0; it is then shown as a dash.
        cJSON* desc = cJSON_GetObjectItemCaseSensitive(entry, "entry_id_desc");
        seen.push_back(std::to_string(cJSON_GetObjectItemCaseSensitive(dir, "level")->valueint) + " " +
                       cJSON_GetObjectItemCaseSensitive(dir, "directory_type")->valuestring + " / " +
                       (desc ? desc->valuestring : "-") + " / " +
                       cJSON_GetObjectItemCaseSensitive(entry, "content_type")->valuestring);
        // Written only when an entry has a warning, so a later one replaces an earlier one and the
        // caller's old text stays if none is found.
        if (cJSON* warning = cJSON_GetObjectItemCaseSensitive(entry, "warning")) *last_warning = warning->valuestring;
        // A data entry or a child that was not entered has no child_directory, which ends the
        // loop.
        dir = cJSON_GetObjectItemCaseSensitive(entry, "child_directory");
    }
    // Frees the whole tree. The level texts and the warning were copied into std::string before
    // this, so they outlive it.
    cJSON_Delete(json);
    return seen;
}

}  // namespace

TEST(Resource, DeepChainsAreWalkedToLevel32) {
    // Ten directories give levels 1 to 10. Only the first three have names of their own, and the
    // data entry at level 10 is refused because it is not at level 3.
    OpenOnShared(WriteTempFile(WithResources(Chain(10), 0x100).Build()));
    std::string warning;
    const std::vector<std::string> levels = Walk(Call("Resource").body, &warning);
    EXPECT_EQ(levels, (std::vector<std::string>{
                          "1 Type Directory / - / Child Directory",
                          "2 Name/ID Directory / Resource ID / Child Directory",
                          "3 Language Directory / Language ID / Child Directory",
                          "4 Unknown Directory / Unknown / Child Directory",
                          "5 Unknown Directory / Unknown / Child Directory",
                          "6 Unknown Directory / Unknown / Child Directory",
                          "7 Unknown Directory / Unknown / Child Directory",
                          "8 Unknown Directory / Unknown / Child Directory",
                          "9 Unknown Directory / Unknown / Child Directory",
                          "10 Unknown Directory / Unknown / Invalid Data Entry",
                      }));
    EXPECT_EQ(warning,
              "Data entry appears in non-language-level directory (does not comply with PE specification)");

    OpenOnShared(WriteTempFile(WithResources(Chain(40), 0x400).Build()));
    const HttpResponse r = Call("Resource");
    EXPECT_EQ(r.status, 200);
    // Of the 40 levels in the file 32 are listed; the entry at level 32 carries the warning
    // checked next. Walk() must run first, as it fills `warning`.
    EXPECT_EQ(Walk(r.body, &warning).size(), 32u);
    EXPECT_EQ(warning, "Child directory lies deeper than level 32, not entered");
}

TEST(Resource, HostileTreesStayInsideTheFile) {
    // The .rsrc raw data (0x600 to 0xA00) ends the file: 2560 bytes.
    struct Case {
        const char* name;
        ResourceLayout layout;
        // Offsets in these texts are 0x600 plus the offset in the layout. Entries start after the
        // 16-byte header, at 0x610, and 131070 entries of 8 bytes need 1048560 bytes. Name
        // characters start after the 2-byte length: 0x3F0 gives 0x9f2, and 65535 units need 131070
        // bytes.
        std::string error;  // the whole "error" text, or empty for an ok reply checked by `check`
        // Called only when `error` is empty, so the cases with an error text can leave it null.
        std::function<void(const std::string& body)> check;
    } cases[] = {
        {"entry counts 65535 + 65535 in a tiny file",
         ResourceLayout().Directory(0, 0xFFFF, 0xFFFF, {IdToData(1, 0)}),
         "Truncated PE structure: resource directory entries at file offset 0x00000610 needs 1048560 bytes, file "
         "size is 2560",
         nullptr},
        {"a child directory past the end of the file", ResourceLayout().Directory(0, {IdToDir(1, 0x7FFFFFF0)}),
         "Truncated PE structure: resource directory at file offset 0x800005f0 needs 16 bytes, file size is 2560",
         nullptr},
        {"a child directory whose header ends past the end of the file",
         ResourceLayout().Directory(0, {IdToDir(1, 0x3F8)}),
         "Truncated PE structure: resource directory at file offset 0x000009f8 needs 16 bytes, file size is 2560",
         nullptr},
        {"a name record whose length runs past the end of the file",
         ResourceLayout().Directory(0, {NamedToDir(0x3F0, 0x18)}).Directory(0x18, {}).NameRecord(0x3F0, 0xFFFF, u"AB"),
         "Truncated PE structure: resource name at file offset 0x000009f2 needs 131070 bytes, file size is 2560",
         nullptr},
        {"a data entry past the end of the file",
         ResourceLayout()
             .Directory(0, {IdToDir(1, 0x18)})
             .Directory(0x18, {IdToDir(1, 0x30)})
             .Directory(0x30, {IdToData(1, 0x3F8)}),
         "Truncated PE structure: resource data entry at file offset 0x000009f8 needs 16 bytes, file size is 2560",
         nullptr},
        {"a name longer than the 259 units of the name buffer, and one cut by a zero unit",
         ResourceLayout()
             .Directory(0, {NamedToData(0x20, 0), NamedToData(0x300, 0)})
             .NameRecord(0x20, 300, std::u16string(300, u'x'))
             .NameRecord(0x300, 5, std::u16string(u"ab\0cd", 5)),
         "",
         [](const std::string& body) {
             // The text is cut to 259 characters, but name_length still reports the 300 from the
             // record.
             EXPECT_NE(body.find(Join({F("entry_name", S(std::string(259, 'x'))), F("name_length", N(300))})),
                       std::string::npos);
             // The text stops at the zero unit while the length remains the stored 5.
             EXPECT_NE(body.find(Join({F("entry_name", S("ab")), F("name_length", N(5))})), std::string::npos);
         }},
        {"a converted name longer than 259 bytes is cut between characters",
         ResourceLayout().Directory(0, {NamedToData(0x20, 0)}).Name(0x20, u"x" + std::u16string(200, u'名')),
         "",
         [](const std::string& body) {
             std::string expected = "x";
             // One byte for x and 129 characters of two bytes make exactly 259. The length is 201
             // because it counts all the units in the record.
             for (int i = 0; i < 129; ++i) expected += Utf8ToCp936("名");
             EXPECT_NE(body.find(Join({F("entry_name", S(expected)), F("name_length", N(201))})), std::string::npos);
         }},
        {"directories that share children cannot multiply the reply",
         [] {
             // 40 entries per directory over 3 levels would be 40 + 1600 + 64000 entries.
             ResourceLayout res;
             // Forty entries make a directory of 16 + 320 = 0x150 bytes, so the three start at 0,
             // 0x150 and 0x2A0 and end at 0x3F0.
             res.Directory(0, std::vector<ResEntry>(40, IdToDir(1, 0x150)))
                 .Directory(0x150, std::vector<ResEntry>(40, IdToDir(1, 0x2A0)))
                 .Directory(0x2A0, std::vector<ResEntry>(40, IdToData(1, 0)));
             return res;
         }(),
         "",
         [](const std::string& body) {
             size_t entries = 0;
             for (size_t at = body.find("\"entry_index\""); at != std::string::npos;
                  at = body.find("\"entry_index\"", at + 1))
                 ++entries;
             // An entry takes 8 bytes, so a file of 2560 bytes can hold at most 320 of them; the
             // reply may not list more, however often a directory is shared.
             EXPECT_LE(entries, 2560u / 8);
             // More than 80 shows that the walk went beyond one list for the root and one for a
             // child before it stopped.
             EXPECT_GT(entries, 40u + 40u);
             EXPECT_NE(body.find("Child directory not entered: the resource tree lists more entries than the file "
                                 "can hold"),
                       std::string::npos);
         }},
    };
    for (Case& c : cases) {
        PeBuilder pe = WithResources(c.layout, 0x400);
        // Fixes the file's length at 2560 bytes, the size quoted in the error texts, so that the
        // file ends with .rsrc.
        pe.file_size = 0xA00;
        OpenOnShared(WriteTempFile(pe.Build()));
        const HttpResponse r = Call("Resource");
        if (!c.error.empty()) {
            EXPECT_EQ(r.status, 400) << c.name;
            EXPECT_EQ(WithoutTimestamp(r.body), Error(c.error)) << c.name;
        } else {
            EXPECT_EQ(r.status, 200) << c.name;
            c.check(r.body);
        }
    }

    // The root itself past the end of the file (raw data declared beyond it).
    PeBuilder cut = WithResources(ResourceLayout().Directory(0, {}), 0x10);
    // The section table still maps the root to 0x600, but the file now ends exactly there (1536
    // bytes), so not even the 16-byte header is present.
    cut.file_size = 0x600;
    OpenOnShared(WriteTempFile(cut.Build()));
    EXPECT_EQ(WithoutTimestamp(Call("Resource").body),
              Error("Truncated PE structure: resource directory at file offset 0x00000600 needs 16 bytes, file size "
                    "is 1536"));
}

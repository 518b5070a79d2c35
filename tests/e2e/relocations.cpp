// FixRelocPage and FixReloc over fixture files.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/codepage.h"
#include "support/pe_builder.h"
#include "support/import_export_expect.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;
using namespace tarnwick::test::expect;

namespace {

// Stands in the expected data for a target that no section's raw data holds. FilteredBlockJson
// prints it as entry_foa, so FixReloc is expected to report all ones there and not zero or a
// missing key.
constexpr uint64_t kNotFound = UINT64_MAX;

// .text 0x1000 (file 0x400), .data 0x2000 (file 0x600), .reloc 0x3000 (file 0x800), 0x200 bytes each.
PeBuilder ThreeSections() {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".data", 0x2000, 0x200, 0x600, 0x200, 0xC0000040);
    pe.AddSection(".reloc", 0x3000, 0x100, 0x800, 0x200, 0x42000040);
    return pe;
}

// Three blocks: SizeOfBlock 12 (a DIR64 and a type-0 filler), 13 (two entries,
// one stored value all ones) and a page that no section holds.
std::string MainFixture() {
    PeBuilder pe = ThreeSections();
    // The type-0 filler has offset 0, so its target is the page start. The value here lets the
    // test show that a filler entry is reported with a stored and a relocated value like the
    // others.
    pe.PutU64AtRva(0x1000, 0x1122334455667788ull);
    pe.PutU64AtRva(0x1010, 0x140002000ull);
    // All ones makes the simulated relocation overflow: adding 0x10000 wraps modulo 2^64 to
    // 0xFFFF. The entry is of type 3, and the full 8 bytes are still expected as its stored value.
    pe.PutU64AtRva(0x2008, UINT64_MAX);
    // This is the last position in .data where 8 bytes fit: file offset 0x600 + 0x1F8 = 0x7F8, and
    // 0x7F8 + 8 = 0x800, the end of the section's raw data.
    pe.PutU64AtRva(0x21F8, 0x140001000ull);
    // A block is an 8-byte header plus 2 bytes per entry, so the first is 8 + 2 * 2 = 12. The
    // second is given size 13 explicitly: (13 - 8) / 2 still gives two entries, and the odd byte
    // moves the third block to the unaligned offset 0x80C + 13 = 0x819.
    pe.PutAtRva(0x3000, RelocTable({{0x1000, {Reloc(10, 0x010), Reloc(0, 0)}},
                                    {0x2000, {Reloc(3, 0x008), Reloc(10, 0x1F8)}, 13},
                                    {0x5000, {Reloc(10, 0)}}}));
    // Data directory 5 is the base relocation table. Its size is the sum of the blocks, 12 + 13 +
    // 10 = 35, and FilteredGlobal has the same 35 as its default; change them together.
    pe.SetDirectory(5, 0x3000, 35);
    return WriteTempFile(pe.Build(), "relocs.exe");
}

// One expected relocation entry. rva is the block's page RVA plus offset, and foa is that RVA
// mapped to the file, or kNotFound. stored holds the 8 bytes at the target and is empty when there
// are none to read, which makes Values expect a warning.
struct Entry {
    unsigned type;
    uint32_t offset, rva;
    uint64_t foa;
    std::optional<uint64_t> stored;
};
// One expected block. index counts from 1 over the blocks walked, foa is where the block header
// itself lies in the file, and size is SizeOfBlock as written, even when it is odd.
struct Block {
    unsigned index;
    uint32_t rva, foa, size;
    std::vector<Entry> entries;
};

// Written out by hand to match MainFixture, so a change to either must be carried over to the
// other. Both reports are checked against this one table; only the key names, the type texts and
// entry_foa differ between them.
const std::vector<Block> kMainBlocks = {
    {1, 0x1000, 0x800, 12, {{10, 0x10, 0x1010, 0x410, 0x140002000ull}, {0, 0, 0x1000, 0x400, 0x1122334455667788ull}}},
    {2, 0x2000, 0x80C, 13, {{3, 0x8, 0x2008, 0x608, UINT64_MAX}, {10, 0x1F8, 0x21F8, 0x7F8, 0x140001000ull}}},
    {3, 0x5000, 0x819, 10, {{10, 0, 0x5000, kNotFound, std::nullopt}}},
};

const std::string kNoSectionWarning =
    F("warning", S("The relocation target lies in no section's raw data, no stored value to read"));

// The type texts expected from FixRelocPage. The table covers types 0 to 4, and from 5 on, DIR64
// (10) included, the text is "unknown". The full-width brackets are converted to code page 936
// because the tests compare the raw bytes of the reply.
std::string PageTypeText(unsigned type) {
    static const char* const texts[] = {"ABSOLUTE（Meaningless）", "HIGH（High 16 bits）", "LOW（Lower 16 bits）",
                                        "HIGHLOW（32-bit full address）", "REL32（Relative 32 bits）"};
    return type < 5 ? tarnwick::platform::Utf8ToCp936(texts[type]) : "unknown";
}

// The type texts expected from FixReloc, with other wording than PageTypeText for types 0, 3 and
// 4. Type 10 has a text here and is tested first, since it lies outside the table and would
// otherwise end as "unknown".
std::string FilteredTypeText(unsigned type) {
    static const char* const texts[] = {"ABSOLUTE（filling）", "HIGH（High 16 bits）", "LOW（Lower 16 bits）",
                                        "HIGHLOW（32-bit complete）", "REL32（32-bit relative）"};
    if (type == 10) return tarnwick::platform::Utf8ToCp936("DIR64（64 bit）");
    return type < 5 ? tarnwick::platform::Utf8ToCp936(texts[type]) : "unknown";
}

// Builds the part of an entry that depends on whether the target can be read: two values under the
// caller's key names, or the warning in their place. The 0x10000 is the distance between the two
// bases in Bases(), so 0x140002000 becomes 0x140012000. The entry type plays no part in the sum.
std::string Values(const Entry& e, const char* stored, const char* relocated) {
    if (!e.stored) return kNoSectionWarning;
    return Join({HD(stored, *e.stored), HD(relocated, *e.stored + 0x10000)});
}

// The expected text of one FixRelocPage block. The tests compare whole replies as strings, so the
// order of the fields here is part of what is checked. Entry indices start at 1 in each block.
std::string PageBlockJson(const Block& b) {
    std::vector<std::string> entries;
    for (size_t i = 0; i < b.entries.size(); ++i) {
        const Entry& e = b.entries[i];
        entries.push_back(Obj({F("entry_index", N(i + 1)), F("entry_type", N(e.type)),
                               F("entry_type_desc", S(PageTypeText(e.type))), HD("entry_offset", e.offset),
                               HD("entry_full_rva", e.rva), Values(e, "entry_raw_addr", "relocated_addr")}));
    }
    // The start address is plain image base plus page RVA, without a section lookup, so the third
    // block gets 0x140005000 although no section holds its page.
    return Obj({F("block_index", N(b.index)), HD("block_start_rva", b.rva), HD("block_foa", b.foa),
                HD("block_mem_start_va", 0x140000000ull + b.rva), HD("block_size", b.size),
                F("reloc_entry_count", N(b.entries.size())), "\"reloc_entries\":" + Arr(entries)});
}

// The FixReloc counterpart of PageBlockJson. It carries entry_foa as an extra field and names
// several keys differently, so the two builders are kept apart.
std::string FilteredBlockJson(const Block& b) {
    std::vector<std::string> entries;
    for (size_t i = 0; i < b.entries.size(); ++i) {
        const Entry& e = b.entries[i];
        entries.push_back(Obj({F("entry_index_in_block", N(i + 1)), F("entry_type", N(e.type)),
                               F("entry_type_desc", S(FilteredTypeText(e.type))), HD("entry_offset", e.offset),
                               HD("entry_full_rva", e.rva), HD("entry_foa", e.foa),
                               Values(e, "entry_raw_va", "relocated_va")}));
    }
    return Obj({F("block_index", N(b.index)), HD("block_start_rva", b.rva), HD("block_foa", b.foa),
                HD("block_va", 0x140000000ull + b.rva), HD("block_size", b.size),
                F("reloc_entry_count", N(b.entries.size())), "\"reloc_entries_in_block\":" + Arr(entries)});
}

// The simulated base lies 0x10000 above the original one. Values adds the same distance, so both
// places have to change together.
std::string Bases() {
    return Join({HD("original_image_base", 0x140000000ull), HD("simulated_new_base", 0x140010000ull)});
}
std::string Directory(uint32_t rva, uint64_t foa, uint32_t size) {
    return Join({HD("reloc_dir_rva", rva), HD("reloc_dir_foa", foa), HD("reloc_dir_size", size)});
}

// The global part of a FixReloc reply, with the parameter echoed as it was sent. Just the two
// spellings "all" and "ALL" select the full walk; "All" is rejected in OnePageRva. Pass size when
// the fixture is not MainFixture.
std::string FilteredGlobal(const std::string& param, uint32_t size = 35) {
    const bool all = param == "all" || param == "ALL";
    return "\"reloc_global_info\":" +
           Obj({Bases(), F("requested_param", S(param)),
                F("param_desc", S(all ? "Traverse all relocation data"
                                      : "Traverse the relocation block corresponding to the specified rva")),
                Directory(0x3000, 0x800, size)});
}

// Parsed reply; the block indices of a relocation report.
struct Parsed {
    // The object owns the parsed tree and frees it in its destructor, so cJSON pointers taken from
    // it are valid only while it lives. If the body is not JSON, json is null; the cJSON lookups
    // then return null and cJSON_Delete does nothing.
    explicit Parsed(const std::string& body) : json(cJSON_Parse(body.c_str())) {}
    ~Parsed() { cJSON_Delete(json); }
    cJSON* json;
    cJSON* Result() const { return cJSON_GetObjectItemCaseSensitive(json, "result"); }
};

// Returns the block_index values in reply order. If info_key or blocks_key is missing, the loop
// has nothing to visit and the result is empty, which is how a reply without matching blocks
// compares equal to {}.
std::vector<int> BlockIndices(const std::string& body, const char* info_key, const char* blocks_key) {
    Parsed p(body);
    std::vector<int> out;
    cJSON* info = cJSON_GetObjectItemCaseSensitive(p.Result(), info_key);
    cJSON* blocks = cJSON_GetObjectItemCaseSensitive(info, blocks_key);
    cJSON* block;
    cJSON_ArrayForEach(block, blocks) out.push_back(cJSON_GetObjectItemCaseSensitive(block, "block_index")->valueint);
    return out;
}

}  // namespace

TEST(FixRelocPage, ReportsEveryBlockAndEntry) {
    OpenOnShared(MainFixture());
    std::vector<std::string> blocks;
    for (const Block& b : kMainBlocks) blocks.push_back(PageBlockJson(b));
    // FixRelocPage takes no filter: an extra parameter is expected to leave the full report
    // unchanged.
    const HttpResponse r = Call("FixRelocPage", {"ignored"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       Obj({F("message", S("Successfully resolved the paging status of the relocation table")),
                            "\"fix_reloc_info\":" +
                                Obj({"\"reloc_global_info\":" + Obj({Bases(), Directory(0x3000, 0x800, 35)}),
                                     F("reloc_block_count", N(3)), "\"reloc_blocks\":" + Arr(blocks)})})));
}

TEST(FixReloc, AllModeReportsEveryBlockWithItsOwnKeys) {
    OpenOnShared(MainFixture());
    std::vector<std::string> blocks;
    for (const Block& b : kMainBlocks) blocks.push_back(FilteredBlockJson(b));
    // Both spellings must give the same blocks; the replies differ only in the echoed
    // requested_param.
    for (const char* param : {"all", "ALL"}) {
        const HttpResponse r = Call("FixReloc", {param});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(WithoutTimestamp(r.body),
                  Envelope("success", Obj({F("message", S("Complete traversal of all relocation data")),
                                           "\"fix_reloc_filtered_info\":" +
                                               Obj({FilteredGlobal(param), F("total_block_count", N(3)),
                                                    F("matched_block_count", N(3)),
                                                    "\"matched_reloc_blocks\":" + Arr(blocks)})})))
            << param;
    }
}

TEST(FixReloc, OnePageRva) {
    OpenOnShared(MainFixture());
    // The third block alone keeps its index among all blocks walked.
    HttpResponse r = Call("FixReloc", {"0x5000"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       Obj({F("message", S("The relocation data traversal of the specified RVA is completed")),
                            "\"fix_reloc_filtered_info\":" +
                                Obj({FilteredGlobal("0x5000"), F("total_block_count", N(3)),
                                     F("matched_block_count", N(1)),
                                     "\"matched_reloc_blocks\":" + Arr({FilteredBlockJson(kMainBlocks[2])})})})));

    const std::string none = "No relocation block matching the specified RVA was found";
    // 0x1234 lies inside page 0x1000 but is not a block's start RVA, so nothing matches: the
    // comparison is exact and not rounded down to the page. The total still counts all three
    // blocks, and a reason takes the place of the block list.
    r = Call("FixReloc", {"0x1234"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success", Obj({F("message", S(none)),
                                       "\"fix_reloc_filtered_info\":" +
                                           Obj({FilteredGlobal("0x1234"), F("total_block_count", N(3)),
                                                F("matched_block_count", N(0)), F("reason", S(none))})})));

    // How the parameter is read: prefix optional, either case, leading blanks
    // and a sign as the request check admits them, the value modulo 2^32.
    struct Case {
        // Parameters are hexadecimal with or without the prefix. "-FFFFF000" is 2^32 - 0xFFFFF000
        // = 0x1000, and "100001000" loses its bit 32 and is also 0x1000. "0x0" and "5001" are
        // accepted as numbers but match no block.
        std::string param;
        std::vector<int> blocks;
    } cases[] = {
        {"0x1000", {1}},   {"0X1000", {1}}, {"1000", {1}},      {"0x2000", {2}},     {"2000", {2}},
        {" \t0x1000", {1}}, {"+1000", {1}},  {"-FFFFF000", {1}}, {"100001000", {1}}, {"0x0", {}},
        {"5001", {}},
    };
    for (const Case& c : cases) {
        r = Call("FixReloc", {c.param});
        EXPECT_EQ(r.status, 200) << c.param;
        EXPECT_EQ(BlockIndices(r.body, "fix_reloc_filtered_info", "matched_reloc_blocks"), c.blocks) << c.param;
    }
    // These fail the request check: mixed case, a prefix without digits, a trailing blank, a
    // suffix and an empty string. The reply is the bare error object, so it is compared without
    // WithoutTimestamp and Envelope.
    for (const char* rejected : {"All", "0x", "0x1000 ", "1000h", ""}) {
        r = Call("FixReloc", {rejected});
        EXPECT_EQ(r.status, 400) << rejected;
        EXPECT_EQ(r.body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}") << rejected;
    }
}

TEST(Relocations, TypeTextsDifferBetweenTheReports) {
    PeBuilder pe = ThreeSections();
    std::vector<uint16_t> all_types;
    // One entry for each value of the 4-bit type field. The offsets step by 8 up to 120, so each
    // target is a separate 8-byte slot inside .text.
    for (unsigned type = 0; type < 16; ++type) all_types.push_back(Reloc(type, type * 8));
    pe.PutAtRva(0x3000, RelocTable({{0x1000, all_types}}));
    // One block: 8 bytes of header plus 16 entries of 2 bytes is 40.
    pe.SetDirectory(5, 0x3000, 40);
    OpenOnShared(WriteTempFile(pe.Build()));

    struct Report {
        const char* interface;
        std::vector<std::string> params;
        const char* info;
        const char* blocks;
        const char* entries;
        // The helper that gives the expected text for this report, which lets one loop check both
        // reports.
        std::string (*text)(unsigned);
    } reports[] = {
        {"FixRelocPage", {}, "fix_reloc_info", "reloc_blocks", "reloc_entries", PageTypeText},
        {"FixReloc", {"all"}, "fix_reloc_filtered_info", "matched_reloc_blocks", "reloc_entries_in_block",
         FilteredTypeText},
    };
    for (const Report& report : reports) {
        Parsed p(Call(report.interface, report.params).body);
        cJSON* info = cJSON_GetObjectItemCaseSensitive(p.Result(), report.info);
        cJSON* block = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(info, report.blocks), 0);
        cJSON* entries = cJSON_GetObjectItemCaseSensitive(block, report.entries);
        // This has to stop the test on a mismatch, because the loop below dereferences the items
        // at indices 0 to 15.
        ASSERT_EQ(cJSON_GetArraySize(entries), 16) << report.interface;
        for (unsigned type = 0; type < 16; ++type) {
            cJSON* entry = cJSON_GetArrayItem(entries, static_cast<int>(type));
            EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(entry, "entry_type")->valueint, static_cast<int>(type));
            EXPECT_EQ(std::string(cJSON_GetObjectItemCaseSensitive(entry, "entry_type_desc")->valuestring),
                      report.text(type))
                << report.interface << " type " << type;
        }
    }
    // Pins the main difference between the reports: type 10 has no text in FixRelocPage, while
    // FilteredTypeText has one.
    EXPECT_EQ(PageTypeText(10), "unknown");
}

TEST(Relocations, NoTableAndEmptyTable) {
    const std::string c_reason =
        "No valid relocation table was found (relocation table entry RVA or size 0 in data directory table)";
    // A zero RVA or a zero size is each enough to count as no table. The request still succeeds
    // with status 200, and a reason stands in place of the global info. In these replies the info
    // object comes before the message, the reverse of the other successful replies.
    for (auto [rva, size] : {std::pair<uint32_t, uint32_t>{0, 0x20}, {0x3000, 0}, {0, 0}}) {
        PeBuilder pe = ThreeSections();
        pe.SetDirectory(5, rva, size);
        OpenOnShared(WriteTempFile(pe.Build()));
        HttpResponse r = Call("FixRelocPage");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(WithoutTimestamp(r.body),
                  Envelope("success", Obj({"\"fix_reloc_info\":" +
                                               Obj({F("reason", S(c_reason)), F("reloc_block_count", N(0))}),
                                           F("message", S("No valid relocation table found"))})));
        r = Call("FixReloc", {"0x1000"});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(WithoutTimestamp(r.body),
                  Envelope("success",
                           Obj({"\"fix_reloc_filtered_info\":" + Obj({F("reason", S(c_reason)),
                                                                      F("requested_param", S("0x1000")),
                                                                      F("matched_block_count", N(0))}),
                                F("message", S("No valid relocation table found"))})));
    }

    // The first block already has SizeOfBlock 0.
    PeBuilder empty = ThreeSections();
    // The size is not zero, so the table counts as present and the global info is reported. It has
    // room for one block header, and the walk ends there without a block.
    empty.SetDirectory(5, 0x3000, 8);
    OpenOnShared(WriteTempFile(empty.Build()));
    HttpResponse r = Call("FixRelocPage");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       Obj({F("message", S("Relocation table exists, but no relocation block was found")),
                            "\"fix_reloc_info\":" +
                                Obj({"\"reloc_global_info\":" + Obj({Bases(), Directory(0x3000, 0x800, 8)}),
                                     F("reloc_block_count", N(0)),
                                     F("reason", S("The relocation table exists, but no relocation blocks were "
                                                   "found (may be invalid tables)"))})})));
    r = Call("FixReloc", {"all"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success", Obj({F("message", S("No relocation blocks found")),
                                       "\"fix_reloc_filtered_info\":" +
                                           Obj({FilteredGlobal("all", 8), F("total_block_count", N(0)),
                                                F("matched_block_count", N(0)),
                                                F("reason", S("No relocation blocks found"))})})));

    // The directory RVA lies in no section.
    PeBuilder nowhere = ThreeSections();
    // RVA and size are both non-zero, so this passes the check for a missing table and fails
    // later, when the RVA cannot be mapped to the file. That is an error with status 400, unlike
    // the two situations above.
    nowhere.SetDirectory(5, 0x9000, 8);
    OpenOnShared(WriteTempFile(nowhere.Build()));
    r = Call("FixRelocPage");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("error",
                       "{\"error\":\"The relocation table pointer is null and cannot traverse the relocation block\"}"));
    r = Call("FixReloc", {"all"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("error",
                       "{\"error\":\"The relocation table pointer is null, unable to traverse the relocation data\"}"));

    // With the file closed, both reports must refuse before looking at any table. The shared
    // server is left without an open file, which is why each test here opens its own fixture
    // first.
    EXPECT_EQ(Call("Close").status, 200);
    for (const char* report : {"FixRelocPage", "FixReloc"}) {
        r = Call(report, {"all"});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(WithoutTimestamp(r.body),
                  Envelope("error", "{\"error\":\"PE file is not opened, please call open first\"}"));
    }
}

TEST(Relocations, HostileTablesStayInsideTheFile) {
    // The .reloc section's raw data ends the file (at 0xA00).
    struct Case {
        const char* name;
        // The bytes placed at RVA 0x3000, file offset 0x800. RelocTable works out SizeOfBlock
        // unless a third value gives it, as in the cases with 4, 7 and 0x10000.
        Bytes table;
        std::string error;           // empty: ok
        std::vector<int> blocks;     // blocks reported when ok
        std::string last_entry_key;  // checked on the last entry of the last block
        std::string last_entry_text;
        // For example, 252 entries give a block of 8 + 252 * 2 = 512 bytes, which fills .reloc's
        // raw data exactly up to the end of the file.
        unsigned entry_count = 0;    // of a single block without last_entry_key
        // A block is walked if it starts below this size. With 8, only the block at offset 0
        // qualifies, as the next one starts at 10; with 30, the blocks at 0, 10 and 20 all do. For
        // SizeOfBlock 4 and 7 the next offset would still be below 8, so there the short size
        // itself ends the walk.
        uint32_t dir_size = 8;       // the relocation directory's Size
    } cases[] = {
        {"SizeOfBlock 4 ends the walk with an empty block",
         RelocTable({{0x1000, {}, 4}, {0x2000, {Reloc(10, 0)}}}), "", {1}, "", ""},
        {"SizeOfBlock 7 likewise", RelocTable({{0x1000, {Reloc(10, 0)}, 7}}), "", {1}, "", ""},
        {"blocks past the directory size are not walked",
         RelocTable({{0x1000, {Reloc(10, 0)}}, {0x2000, {Reloc(10, 0)}}, {0x1000, {Reloc(10, 8)}}}), "", {1}, "", "",
         1},
        {"blocks inside the directory size are walked",
         RelocTable({{0x1000, {Reloc(10, 0)}}, {0x2000, {Reloc(10, 0)}}, {0x1000, {Reloc(10, 8)}}}), "", {1, 2, 3},
         "", "", 0, 30},
        {"no terminator before the end of the file: the walk stops there",
         RelocTable({{0x1000, std::vector<uint16_t>(252, 0)}}), "", {1}, "", "", 252, 0x1000},
        {"a block that runs past the end of the file", RelocTable({{0x1000, {Reloc(10, 0)}, 0x10000}}),
         "Truncated PE structure: relocation block at file offset 0x00000800 needs 65536 bytes, file size is 2560",
         {}, "", ""},
        {"SizeOfBlock all ones", Bytes{0, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         "Truncated PE structure: relocation block at file offset 0x00000800 needs 4294967295 bytes, file size is 2560",
         {}, "", ""},
        {"a target 4 bytes before the end of the file", RelocTable({{0x3000, {Reloc(10, 0x1F0), Reloc(10, 0x1FC)}}}),
         "", {1}, "warning",
         "Fewer than 8 bytes of the file remain at the relocation target, no stored value to read"},
        {"a target in a section's virtual tail", RelocTable({{0x3000, {Reloc(10, 0x200)}}}), "", {1}, "warning",
         "The relocation target lies in no section's raw data, no stored value to read"},
    };
    for (const Case& c : cases) {
        PeBuilder pe = ThreeSections();
        // Makes the section larger in memory than its 0x200 raw bytes. RVA 0x3200 is then inside
        // .reloc but has no bytes in the file, which the virtual tail case needs.
        pe.sections[2].VirtualSize = 0x1000;
        pe.PutAtRva(0x3000, c.table);
        pe.SetDirectory(5, 0x3000, c.dir_size);
        // 0xA00 is the 2560 in the expected error texts. From the table at 0x800 only 512 bytes
        // remain. With SizeOfBlock all ones, a 32-bit sum of offset and size would wrap to 0x7FF
        // and seem to fit, so the case demands a wider comparison.
        pe.file_size = 0xA00;
        OpenOnShared(WriteTempFile(pe.Build()));
        for (const char* report : {"FixRelocPage", "FixReloc"}) {
            const bool page = std::string(report) == "FixRelocPage";
            const HttpResponse r = Call(report, {"all"});
            if (!c.error.empty()) {
                EXPECT_EQ(r.status, 400) << c.name;
                EXPECT_EQ(WithoutTimestamp(r.body), Envelope("error", Obj({F("error", S(c.error))}))) << c.name;
                // An error reply has no report to look into, so the remaining checks apply to
                // successful replies only.
                continue;
            }
            EXPECT_EQ(r.status, 200) << c.name;
            const char* info_key = page ? "fix_reloc_info" : "fix_reloc_filtered_info";
            const char* blocks_key = page ? "reloc_blocks" : "matched_reloc_blocks";
            EXPECT_EQ(BlockIndices(r.body, info_key, blocks_key), c.blocks) << c.name << " " << report;
            Parsed p(r.body);
            cJSON* blocks = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(p.Result(), info_key),
                                                             blocks_key);
            // The last entry of the last block is the one checked. In the case with two entries
            // the first target, at file offset 0x9F0, still has 16 bytes left, while the second,
            // at 0x9FC, has 4 and must give the warning.
            cJSON* last = cJSON_GetArrayItem(blocks, cJSON_GetArraySize(blocks) - 1);
            cJSON* entries = cJSON_GetObjectItemCaseSensitive(last, page ? "reloc_entries" : "reloc_entries_in_block");
            // entry_count is compared only for a single block without a warning to check; the
            // three-block case leaves it at 0 and is skipped here.
            if (c.blocks.size() == 1 && c.last_entry_key.empty()) {
                // A short block is reported with no entries.
                EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(last, "reloc_entry_count")->valueint,
                          static_cast<int>(c.entry_count))
                    << c.name;
                EXPECT_EQ(cJSON_GetArraySize(entries), static_cast<int>(c.entry_count)) << c.name;
            }
            if (!c.last_entry_key.empty()) {
                cJSON* entry = cJSON_GetArrayItem(entries, cJSON_GetArraySize(entries) - 1);
                cJSON* value = cJSON_GetObjectItemCaseSensitive(entry, c.last_entry_key.c_str());
                // Must end the test on failure, since valuestring is read on the next line.
                // cJSON_IsString is also false for a missing key.
                ASSERT_TRUE(cJSON_IsString(value)) << c.name << " " << report;
                EXPECT_EQ(std::string(value->valuestring), c.last_entry_text) << c.name;
                // The warning replaces the stored value and does not accompany it, so the value's
                // key must be absent. The key differs by report.
                EXPECT_FALSE(cJSON_HasObjectItem(entry, page ? "entry_raw_addr_hex" : "entry_raw_va_hex"));
            }
        }
    }
}

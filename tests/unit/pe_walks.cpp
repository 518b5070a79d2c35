// The PE model and its walks, called in-process on fixture bytes: no
// temporary file, no server. Each directory has a table of hostile cases.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pe/checksum.h"
#include "pe/debug_walk.h"
#include "pe/export_table.h"
#include "pe/import_walk.h"
#include "pe/pe_file_state.h"
#include "pe/reloc_walk.h"
#include "pe/resource_walk.h"
#include "pe/tls_walk.h"
#include "support/import_export_builder.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// A file held in memory and opened as the server opens it.
struct Opened {
    // Headers are parsed from the member `bytes`, since `contents` has been moved from by the time
    // the body runs. Header fields are read from that buffer later, on use, so it must live as
    // long as `state` does.
    explicit Opened(Bytes contents, bool accept_pe32 = false) : bytes(std::move(contents)) {
        state.headers = PeHeaders::Read(ByteReader(bytes.data(), bytes.size()), accept_pe32);
        state.fileSize = bytes.size();
        state.isOpened = true;
    }
    Bytes bytes;
    PeFileState state;
};

// What a call threw: "" when nothing, the text of a ReportError, or
// "outside: <structure> <offset> <length>" for OutsideFile.
std::string Outcome(const std::function<void()>& call) {
    // The handler for ReportError comes last because a base class handler placed first would also
    // take the types derived from it, and the "outside: " and "limit: " prefixes would be lost. An
    // exception of another type passes through and fails the test.
    try {
        call();
        return "";
    } catch (const OutsideFile& e) {
        return "outside: " + e.structure() + " " + std::to_string(e.offset()) + " " + std::to_string(e.length());
    } catch (const LimitExceeded& e) {
        return std::string("limit: ") + e.what();
    } catch (const ReportError& e) {
        return e.what();
    }
}

PeBuilder WithSection() {
    PeBuilder pe;
    // RVAs 0x1000 up to 0x2000 map to file offsets 0x400 up to 0x1400, so inside this section an
    // offset is the RVA minus 0xC00. Expected offsets further down rely on this mapping.
    pe.AddSection(".data", 0x1000, 0x1000, 0x400, 0x1000, 0xC0000040);
    return pe;
}

// ---- Headers -----------------------------------------------------------------

struct HeaderCase {
    const char* name;
    // Runs before Build, so it changes the builder's fields and file size, not finished bytes.
    std::function<void(PeBuilder&)> edit;
    std::function<void(const PeHeaders&)> use;  // called on the headers when Read succeeds
    // Compared in full with the text from Outcome; an empty string means that neither Read nor
    // `use` threw.
    std::string expected;
};

TEST(PeHeadersTest, HostileHeaders) {
    const uint64_t nt = 0x80;
    // The optional header follows the 4-byte signature and the 20-byte file header, so it starts
    // at 0x80 + 24 = 152.
    const uint64_t optional = nt + 24;
    // Read needs only the magics, so later damage shows when a field is used. A file cut at
    // optional + 32 still holds the 8-byte ImageBase at 24, but not SizeOfImage at 56. In the
    // PE32+ layout the directory slots start at 112 with 8 bytes each: a cut at 200 leaves 11 of
    // them, so slot 5 (base relocations) reads and slot 11 (bound imports), at 112 + 88 = 200, is
    // the first one missing.
    const HeaderCase cases[] = {
        {"no DOS magic", [](PeBuilder& pe) { pe.dos.e_magic = 0x4D5A; }, nullptr,
         "The file does not adhere to the DOS structure"},
        {"negative e_lfanew", [](PeBuilder& pe) { pe.PatchU32(0x3C, 0x80000000u); }, nullptr,
         "The file does not belong to PE structure"},
        {"e_lfanew past the end", [](PeBuilder& pe) { pe.PatchU32(0x3C, 0x7FFFFFF0u); }, nullptr,
         "The file does not belong to PE structure"},
        {"PE32 magic", [](PeBuilder& pe) { pe.optional.Magic = 0x10B; }, nullptr,
         "Unable to debug non-32-bit/32+bit PE files"},
        {"file ends inside the optional magic", [](PeBuilder& pe) { pe.file_size = static_cast<int64_t>(optional) + 1; },
         nullptr, "Unable to debug non-32-bit/32+bit PE files"},
        {"file ends after ImageBase", [](PeBuilder& pe) { pe.file_size = static_cast<int64_t>(optional) + 32; },
         [](const PeHeaders& h) { h.ImageBase(), TARNWICK_OPTIONAL_FIELD(h, SizeOfImage); },
         "outside: optional header SizeOfImage " + std::to_string(optional + 56) + " 4"},
        {"file ends inside the directory slots", [](PeBuilder& pe) { pe.file_size = static_cast<int64_t>(optional) + 200; },
         [](const PeHeaders& h) { h.OptionalFields(), h.Directory(kDirBaseReloc), h.Directory(kDirBoundImport); },
         "outside: data directory " + std::to_string(optional + 200) + " 8"},
        {"slots beyond NumberOfRvaAndSizes are absent",
         [](PeBuilder& pe) {
             // A count of 2 covers slots 0 and 1. The resource directory is slot 2, so it must
             // read as absent even though a value is set for it.
             pe.optional.NumberOfRvaAndSizes = 2;
             pe.SetDirectory(kDirResource, 0x1000, 0x100);
         },
         [](const PeHeaders& h) {
             // Throwing turns a wrong value into a non-empty outcome, so this case can be compared
             // like the others. The import slot is within the count but was not set, so it is zero
             // as well.
             if (h.Directory(kDirResource).VirtualAddress != 0 || h.Directory(kDirImport).VirtualAddress != 0)
                 throw ReportError("present");
         },
         ""},
        {"directory table longer than the file",
         [](PeBuilder& pe) { pe.file_size = static_cast<int64_t>(optional) + 240; },
         [](const PeHeaders& h) { h.DirectoryTable(0x10000000); },
         "outside: data directory table " + std::to_string(optional + 112) + " 2147483648"},
        {"section table past the end",
         [](PeBuilder& pe) {
             // With keep_counts set, the assigned count reaches the file: 0xFFFF headers of 40
             // bytes each give the 2621400 bytes in the expected text.
             pe.keep_counts = true;
             pe.file.NumberOfSections = 0xFFFF;
         },
         [](const PeHeaders& h) { h.SectionTable(); },
         "outside: section table " + std::to_string(optional + 240) + " 2621400"},
    };
    for (const HeaderCase& c : cases) {
        PeBuilder pe = WithSection();
        c.edit(pe);
        // This buffer has to outlive `headers`, because `use` reads fields from it after Read has
        // returned.
        const Bytes bytes = pe.Build();
        PeHeaders headers;
        std::string outcome = Outcome([&] { headers = PeHeaders::Read(ByteReader(bytes.data(), bytes.size())); });
        // The second stage runs only when Read threw nothing; otherwise Read's own message is what
        // gets compared.
        if (outcome.empty() && c.use) outcome = Outcome([&] { c.use(headers); });
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

// A table that claims more headers than the file holds still serves lookups with the whole headers
// that can be read. The lookups work from those headers alone: offset 0x410 is returned although
// the cut file ends long before it.
TEST(PeHeadersTest, SectionLookupsUseTheReadablePrefixOfTheTable) {
    PeBuilder pe = WithSection();
    pe.AddSection(".wrap", 0xFFFFF000u, 0x2000, 0x1400, 0x2000, 0x40000040);  // VirtualAddress + size wraps
    pe.keep_counts = true;
    pe.file.NumberOfSections = 3;  // the third header lies in zero bytes, then the file ends
    // Two whole headers of 40 bytes and 20 bytes of the third remain, so Sections() must stop at 2
    // although the count says 3.
    pe.file_size = static_cast<int64_t>(pe.SectionTableOffset() + 2 * sizeof(SectionHeader) + 20);
    const Bytes bytes = pe.Build();
    const PeHeaders headers = PeHeaders::Read(ByteReader(bytes.data(), bytes.size()));
    ASSERT_EQ(headers.Sections().size(), 2u);
    // 0x1010 - 0x1000 + 0x400 = 0x410.
    EXPECT_EQ(headers.RvaToOffset(0x1010), 0x410u);
    EXPECT_EQ(headers.RvaToOffset(0xFFFFF010u), std::nullopt);  // the 32-bit end wraps below the start
    // The reverse lookup compares file offsets, which do not wrap for this section: 0x1410 -
    // 0x1400 + 0xFFFFF000 = 0xFFFFF010. So the same section is found by offset but not by RVA.
    EXPECT_EQ(headers.OffsetToRva(0x1410), 0xFFFFF010u);
    // Offset 0x10 lies in the headers, before the raw data of both sections, so it has no RVA
    // here.
    EXPECT_EQ(headers.OffsetToRva(0x10), std::nullopt);
}

// A PE32 header: fields at the PE32 offsets with the PE32 sizes (a cut file
// names the 4-byte ImageBase at offset 28), the directory table at 96, and
// only with PE32 accepted.
TEST(PeHeadersTest, Pe32LayoutAndItsTruncations) {
    PeBuilder pe = WithSection();
    pe.MakePe32();
    pe.optional.SizeOfStackReserve = 0x123456;
    pe.SetDirectory(kDirImport, 0x1000, 0x28);
    const Bytes bytes = pe.Build();
    // Without the second argument a PE32 file is refused with the same text as an unknown magic.
    EXPECT_EQ(Outcome([&] { PeHeaders::Read(ByteReader(bytes.data(), bytes.size())); }),
              "Unable to debug non-32-bit/32+bit PE files");
    const PeHeaders headers = PeHeaders::Read(ByteReader(bytes.data(), bytes.size()), true);
    EXPECT_TRUE(headers.IsPe32());
    EXPECT_EQ(headers.ImageBase(), 0x400000u);
    EXPECT_EQ(headers.BaseOfData(), 0x2000u);
    EXPECT_EQ(headers.OptionalFields().SizeOfStackReserve, 0x123456u);
    EXPECT_EQ(headers.Directory(kDirImport).Size, 0x28u);
    EXPECT_EQ(headers.DirectoryTableOffset(), pe.DirectoryTableOffset());
    // In PE32 the ordinal flag is bit 31 of a 4-byte thunk, not bit 63 as in PE32+. The two values
    // checked lie on either side of that bit.
    EXPECT_TRUE(headers.IsOrdinalThunk(0x80000001u));
    EXPECT_FALSE(headers.IsOrdinalThunk(0x7FFFFFFFu));

    const uint64_t optional = pe.NtOffset() + 24;
    // Each cut leaves the magic intact, so Read succeeds and the error comes from the first use.
    // The cut at 30 splits ImageBase (28 to 32), the one at 94 splits NumberOfRvaAndSizes (92 to
    // 96), and the one at 100 ends before the import slot at 96 + 8 = 104. OptionalFields reads
    // the 96-byte fixed part as one piece, so its error names the whole header, not a field.
    const struct {
        uint64_t cut;
        std::function<void(const PeHeaders&)> use;
        std::string expected;
    } cases[] = {
        {optional + 30, [](const PeHeaders& h) { h.ImageBase(); },
         "outside: optional header ImageBase " + std::to_string(optional + 28) + " 4"},
        {optional + 50, [](const PeHeaders& h) { h.OptionalFields(); },
         "outside: optional header " + std::to_string(optional) + " 96"},
        {optional + 94, [](const PeHeaders& h) { h.Directory(kDirExport); },
         "outside: optional header NumberOfRvaAndSizes " + std::to_string(optional + 92) + " 4"},
        {optional + 100, [](const PeHeaders& h) { h.Directory(kDirImport); },
         "outside: data directory " + std::to_string(optional + 104) + " 8"},
    };
    for (const auto& c : cases) {
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.cut));
        // Called outside Outcome: if Read itself threw on a cut file, the exception would end the
        // test instead of being compared.
        const PeHeaders short_headers = PeHeaders::Read(ByteReader(cut.data(), cut.size()), true);
        EXPECT_EQ(Outcome([&] { c.use(short_headers); }), c.expected) << c.cut;
    }
}

TEST(ByteReaderTest, ArrayExtentIsCheckedWithoutOverflow) {
    const uint8_t bytes[16] = {1, 0, 0, 0, 2, 0, 0, 0};
    const ByteReader reader(bytes, sizeof bytes);
    // Two 4-byte items from offset 8 end at 16, exactly the size of the buffer, which is allowed.
    EXPECT_EQ(reader.Array<uint32_t>(8, 2, "t")[1], 0u);
    EXPECT_EQ(reader.Array<uint32_t>(0, 4, "t")[1], 2u);
    // An empty array that starts at the very end is valid and differs from a failed lookup, which
    // returns no value.
    EXPECT_EQ(reader.TryArray<uint32_t>(16, 0)->size(), 0u);
    // Four 4-byte items from offset 4 would end at 20, past the 16 bytes.
    EXPECT_FALSE(reader.TryArray<uint32_t>(4, 4));
    EXPECT_FALSE(reader.TryArray<uint64_t>(0, UINT64_MAX / 4));  // the extent does not fit in 64 bits
    // UINT64_MAX / 4 is 2^62 - 1, and 8 times that wraps to 2^64 - 8 in 64 bits. Adding offset 8
    // would wrap once more to 0, which a check made after the arithmetic would accept. The error
    // reports UINT64_MAX as the length instead of the wrapped product.
    EXPECT_EQ(Outcome([&] { reader.Array<uint64_t>(8, UINT64_MAX / 4, "table"); }),
              "outside: table 8 " + std::to_string(UINT64_MAX));
}

// ---- Exports -----------------------------------------------------------------

struct ExportCase {
    const char* name;
    ExportContents contents;
    // Runs after the tables are placed and before Build, so it can overwrite single fields at the
    // RVAs given in the layout. Null leaves the tables as placed.
    std::function<void(PeBuilder&, const ExportLayout&)> edit;
    std::function<std::string(const ExportTable&)> check;
    // The exact text when the check returns; when it throws, only the beginning of the thrown
    // text, since the loop cuts that text to this length.
    std::string expected;
};

// Prints one item per address table slot, in slot order and not in name order: the name or "-",
// then ">" and the target for a forwarder.
std::string Names(const ExportTable& table) {
    std::string text;
    for (const ExportSlot& slot : table.Slots(*table.Addresses())) {
        text += slot.name.value_or("-");
        if (slot.forwarder) text += ">" + std::string(slot.forward_target);
        text += " ";
    }
    return text;
}

TEST(ExportTableTest, HostileExportTables) {
    ExportContents basic;
    basic.functions = {0x1100, 0x1200, 0x1300};
    // The second number is the slot in `functions`. Slot 1 gets no name here, which is why the
    // plain case prints "Alpha - Beta ".
    basic.names = {{"Alpha", 0}, {"Beta", 2}};
    ExportContents twice = basic;
    twice.names = {{"Alpha", 1}, {"Beta", 1}};  // two names for slot 1: the first wins
    ExportContents beyond = basic;
    beyond.names = {{"Alpha", 0}, {"Ghost", 7}};  // an ordinal past the address table names nothing
    ExportContents forwarded = basic;
    // Slot 1 has no name, so it prints as "-" followed directly by ">OTHER.Function".
    forwarded.forwarders = {{1, "OTHER.Function"}};
    ExportContents unsorted = basic;
    // A binary search for "Zeta" would look at "Alpha" in the middle, go right to "Mid" and give
    // up, because both sort before it. The expected position 0 can therefore only come from
    // looking at the names one by one.
    unsorted.names = {{"Zeta", 0}, {"Alpha", 1}, {"Mid", 2}};

    const ExportCase cases[] = {
        {"named and unnamed slots", basic, nullptr, Names, "Alpha - Beta "},
        {"one slot named twice", twice, nullptr, Names, "- Alpha - "},
        {"ordinal beyond the address table", beyond, nullptr, Names, "Alpha - - "},
        {"forwarder", forwarded, nullptr, Names, "Alpha ->OTHER.Function Beta "},
        {"ordinal table past the end of the file", basic,
         [](PeBuilder& pe, const ExportLayout& layout) {
             // 0x100000 ordinals of 2 bytes each need 2 MiB, far more than the fixture file holds.
             pe.PutU32AtRva(layout.directory + 24, 0x100000);  // NumberOfNames
         },
         Names, "outside: export ordinal table "},
        {"name outside every section", basic,
         [](PeBuilder& pe, const ExportLayout& layout) { pe.PutU32AtRva(layout.names + 4, 0x900000); }, Names,
         "Alpha - - "},
        {"unsorted names are found by the scan", unsorted, nullptr,
         [](const ExportTable& table) {
             const auto position = table.FindName("Zeta", table.directory().NumberOfNames);
             return position ? std::to_string(*position) : "none";
         },
         "0"},
        {"a missing name", basic, nullptr,
         [](const ExportTable& table) {
             return table.FindName("Gamma", table.directory().NumberOfNames) ? "found" : "none";
         },
         "none"},
    };
    for (const ExportCase& c : cases) {
        PeBuilder pe = WithSection();
        // Placed before the edit, because the edit needs the RVAs in the returned layout and would
        // otherwise be overwritten.
        const ExportLayout layout = PlaceExports(pe, 0x1000, c.contents);
        if (c.edit) c.edit(pe, layout);
        const Opened file(pe.Build());
        const DataDirectory entry = file.state.headers.Directory(kDirExport);
        // The RVA can be dereferenced without a check because the directory was placed inside
        // .data, which has raw data. This step only prepares the table; the behaviour under test
        // runs in `check`.
        const auto dir = file.state.reader().Read<ExportDirectory>(*file.state.headers.RvaToOffset(entry.VirtualAddress),
                                                                  "export directory");
        const ExportTable table(file.state.headers, entry, dir);
        std::string outcome;
        const std::string thrown = Outcome([&] { outcome = c.check(table); });
        // Only the prefix is compared, so a case can name the structure that failed without fixing
        // its offset and length.
        if (!thrown.empty()) outcome = thrown.substr(0, c.expected.size());
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

// ---- Relocations -------------------------------------------------------------

std::string Blocks(const PeFileState& file) {
    // The namespace is spelled out because tarnwick::test has a function named RelocTable, and
    // both namespaces are opened by using directives.
    const tarnwick::RelocTable table = ReadRelocTable(file);
    std::string text;
    for (const RelocBlock& block : ReadRelocBlocks(file, table))
        text += std::to_string(block.size) + ":" + std::to_string(block.entry_count) + " ";
    return text;
}

TEST(RelocWalkTest, HostileRelocationTables) {
    struct Case {
        const char* name;
        // A block takes 8 bytes of header plus 2 per entry, so one entry gives 10 and two give 12.
        // A third value in a definition sets SizeOfBlock itself, as with 0 and 3.
        std::vector<RelocBlockDef> blocks;
        uint32_t cut;         // > 0: the file ends this many bytes into the table
        uint32_t first_size;  // > 0: the first block's SizeOfBlock, written over the table
        uint32_t dir_size;    // > 0: the directory's Size, else the table's
        // One "size:entries" pair for each block returned. A block of size 3 is still listed, with
        // no entries, and then ends the walk, while a block of size 0 is not listed at all.
        std::string expected;
    } const cases[] = {
        {"two blocks then a zero block", {{0x1000, {Reloc(10, 8), Reloc(0, 0)}}, {0x2000, {Reloc(10, 16)}}, {0, {}, 0}},
         0, 0, 0, "12:2 10:1 "},
        {"SizeOfBlock 3 ends the walk", {{0x1000, {Reloc(10, 8)}}, {0x2000, {}, 3}, {0x3000, {Reloc(10, 8)}}}, 0, 0, 0,
         "10:1 3:0 "},
        {"a block header cut by the end of the file ends the walk", {{0x1000, {Reloc(10, 8)}}, {0x2000, {Reloc(10, 8)}}},
         14, 0, 0, "10:1 "},
        {"a block after the end of the directory is not walked", {{0x1000, {Reloc(10, 8)}}, {0x2000, {Reloc(10, 8)}}},
         0, 0, 10, "10:1 "},
        {"a block longer than the file", {{0x1000, {Reloc(10, 8)}}}, 0, 0x7FFFFFF0, 0,
         "outside: relocation block 1024 "},
    };
    for (const auto& c : cases) {
        PeBuilder pe;
        pe.AddSection(".reloc", 0x1000, 0x1000, 0x400, 0x1000, 0x42000040);
        const Bytes table = test::RelocTable(c.blocks);
        pe.PutAtRva(0x1000, table);
        // The size 10 used by one case ends the directory right after the first block, so the
        // second block is in the file but outside the directory.
        pe.SetDirectory(kDirBaseReloc, 0x1000, c.dir_size ? c.dir_size : static_cast<uint32_t>(table.size()));
        // SizeOfBlock is the second 4-byte field of the block header. It has to be written after
        // the table, which would otherwise overwrite it.
        if (c.first_size) pe.PutU32AtRva(0x1004, c.first_size);
        // The table starts at file offset 0x400. A cut of 14 keeps the first block of 10 bytes and
        // 4 of the 8 header bytes of the second.
        if (c.cut) pe.file_size = 0x400 + c.cut;
        const Opened file(pe.Build());
        std::string outcome;
        const std::string thrown = Outcome([&] { outcome = Blocks(file.state); });
        if (!thrown.empty()) outcome = thrown.substr(0, c.expected.size());
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

// ---- Resources ---------------------------------------------------------------

// The tree as text: each directory's entries, a child in brackets, a skipped
// child as its reason.
std::string Tree(const ResourceDirectory& directory) {
    // An entry that was entered shows its subtree even when that is empty, and the skip reasons
    // are looked at only when there is no child. "=" gives the size of data at its proper level
    // and "!" marks data found at a level where a directory belongs.
    std::string text;
    for (const ResourceEntry& entry : directory.entries) {
        text += std::to_string(entry.index);
        if (entry.child) {
            text += "[" + Tree(*entry.child) + "]";
        } else if (entry.skipped == ResourceEntry::Skipped::kCycle) {
            text += "(cycle)";
        } else if (entry.skipped == ResourceEntry::Skipped::kTooDeep) {
            text += "(deep)";
        } else if (entry.skipped == ResourceEntry::Skipped::kOverBudget) {
            text += "(budget)";
        } else if (entry.content == ResourceEntry::Content::kData) {
            text += "=" + std::to_string(entry.data_size);
        } else if (entry.content == ResourceEntry::Content::kMisplacedData) {
            text += "!";
        }
        text += " ";
    }
    return text;
}

TEST(ResourceWalkTest, HostileResourceTrees) {
    // The text is built from the inside out: 31 rounds of brackets around the skipped entry stand
    // for the root and 31 nested directories, 32 levels in all.
    std::string deep = "1(deep) ";  // directories are entered down to level 32
    for (int level = 1; level < 32; ++level) deep = "1[" + deep + "] ";
    std::string child;  // the shared child: 200 data entries where directories belong
    for (int i = 1; i <= 200; ++i) child += std::to_string(i) + "! ";
    std::string shared;  // entered while the budget of one entry per 8 file bytes lasts
    // The file has 0x400 + 0x2000 = 9216 bytes, which allows 1152 entries. The root uses 200 and
    // each visit to the child another 200: four visits reach 1000, and a fifth would need 1200.
    for (int i = 1; i <= 200; ++i) shared += std::to_string(i) + (i <= 4 ? "[" + child + "] " : "(budget) ");
    struct Case {
        const char* name;
        std::function<void(ResourceLayout&)> build;
        std::string expected;
    } const cases[] = {
        {"three levels down to data",
         [](ResourceLayout& r) {
             // A directory with one entry takes 16 + 8 = 0x18 bytes, so the three directories and
             // the data entry follow one another at 0x00, 0x18, 0x30 and 0x48.
             r.Directory(0x00, {IdToDir(3, 0x18)});
             r.Directory(0x18, {IdToDir(1, 0x30)});
             r.Directory(0x30, {IdToData(0x409, 0x48)}).Data(0x48, 0x1100, 0x20, 936);
         },
         "1[1[1=32 ] ] "},
        {"data at the type level",
         [](ResourceLayout& r) { r.Directory(0x00, {IdToData(3, 0x18)}).Data(0x18, 0x1100, 0x20, 0); }, "1! "},
        {"a child that is its own parent",
         [](ResourceLayout& r) { r.Directory(0x00, {IdToDir(3, 0x18)}).Directory(0x18, {IdToDir(1, 0x18)}); },
         "1[1(cycle) ] "},
        {"a chain deeper than 32 levels",
         [](ResourceLayout& r) {
             // Each directory points to the next one. With 40 of them the chain goes well past
             // level 32, so the walk is stopped by its depth limit and not by the end of the
             // chain.
             for (uint32_t level = 0; level < 40; ++level) r.Directory(level * 0x18, {IdToDir(1, (level + 1) * 0x18)});
         },
         deep},
        {"a shared child listed more often than the file can hold",
         [](ResourceLayout& r) {
             // The root takes 16 + 200 * 8 = 0x650 bytes, so the child starts right behind it. All
             // 200 entries lead to that one child, which is repetition and not a cycle, because
             // the child does not contain itself.
             r.Directory(0x00, std::vector<ResEntry>(200, IdToDir(3, 0x650)));
             r.Directory(0x650, std::vector<ResEntry>(200, IdToData(1, 0)));
         },
         shared},
        {"an entry table longer than the file",
         [](ResourceLayout& r) {
             r.Directory(0x00, {IdToDir(3, 0x18)});
             // The header claims 0x4000 entries and none are stored. At 8 bytes each they would
             // need 0x20000 bytes, more than the 9216 in the file.
             r.Directory(0x18, 0, 0x4000, {});
         },
         "outside: resource directory entries "},
        {"a name record past the end",
         [](ResourceLayout& r) { r.Directory(0x00, {NamedToData(0x7FFFF000, 0x18)}); }, "outside: resource name "},
    };
    for (const auto& c : cases) {
        ResourceLayout resources;
        c.build(resources);
        PeBuilder pe;
        pe.AddSection(".rsrc", 0x1000, 0x2000, 0x400, 0x2000, 0x40000040);
        pe.PutAtRva(0x1000, resources.bytes());
        const Opened file(pe.Build());
        const std::string& expected = c.expected;
        std::string outcome;
        // 0x400 is the file offset of RVA 0x1000, where the tree was placed.
        const std::string thrown = Outcome([&] { outcome = Tree(WalkResourceTree(file.state.reader(), 0x400)); });
        if (!thrown.empty()) outcome = thrown.substr(0, expected.size());
        EXPECT_EQ(outcome, expected) << c.name;
    }
}

// ---- Imports -----------------------------------------------------------------

std::string Imports(const PeFileState& file) {
    const ImportDirectory directory = ReadImportDirectory(file);
    std::string text;
    // One budget is shared by all descriptors. With a new one for each descriptor, arrays listed
    // repeatedly would not add up.
    ThunkBudget budget(file);
    WalkImportDescriptors(file, *directory.offset, [&](uint64_t, uint64_t, const ImportDescriptor& d) {
        text += ReadTextAtRva(file, d.Name, "import DLL name").value_or("?") + ":";
        WalkThunks(file, budget, TableOffset(file, d.OriginalFirstThunk), TableOffset(file, d.FirstThunk),
                   [&](uint64_t, uint64_t int_thunk, uint64_t) {
                       // An ordinal thunk holds no RVA of a hint/name record, so the flag has to
                       // be tested before the record is read.
                       const auto record =
                           file.headers.IsOrdinalThunk(int_thunk) ? std::nullopt : ReadHintName(file, int_thunk);
                       // A thunk without a record prints as "#" and its ordinal, so a named import
                       // whose record could not be read would show up here in that form too.
                       text += record ? record->name + "," : "#" + std::to_string(ThunkOrdinal(int_thunk)) + ",";
                       // True asks for the next thunk, as the true further down asks for the next
                       // descriptor.
                       return true;
                   });
        text += " ";
        return true;
    });
    return text;
}

TEST(ImportWalkTest, HostileImportTables) {
    struct Case {
        const char* name;
        std::function<void(PeBuilder&, const ImportLayout&)> edit;
        std::string expected;
    } const cases[] = {
        {"names and ordinals", nullptr, "A.dll:Open,#7, B.dll:Close, "},
        {"a DLL name outside every section",
         [](PeBuilder& pe, const ImportLayout& l) { pe.PutU32AtRva(l.modules[1].descriptor + 12, 0x900000); },
         "A.dll:Open,#7, ?:Close, "},
        {"descriptors sharing one thunk array past the budget",
         [](PeBuilder& pe, const ImportLayout& l) {
             // 600 slots naming "Open", used as INT and IAT by both
             // descriptors: 1200 slots in a file of 9216 bytes.
             for (uint32_t slot = 0; slot < 600; ++slot) pe.PutU64AtRva(0x1800 + 8 * slot, l.modules[0].hint_name[0]);
             // Both fields at 0 and 16 of a descriptor, OriginalFirstThunk and FirstThunk, now
             // point to the same 600 slots. They fill 0x1800 up to 0x2AC0, inside the section, and
             // the zero bytes behind them end the list. The file could hold only 1152 separate
             // 8-byte slots, fewer than the 1200 listed.
             for (const auto& module : l.modules) {
                 pe.PutU32AtRva(module.descriptor, 0x1800);
                 pe.PutU32AtRva(module.descriptor + 16, 0x1800);
             }
         },
         "limit: The import table lists more functions"},
    };
    for (const auto& c : cases) {
        PeBuilder pe;
        pe.AddSection(".idata", 0x1000, 0x2000, 0x400, 0x2000, 0xC0000040);
        // The layout gives the RVAs of the descriptors and hint/name records, which the edits need
        // to patch fields in place.
        const ImportLayout layout =
            PlaceImports(pe, 0x1000, {{"A.dll", {ByName("Open", 1), ByOrdinal(7)}}, {"B.dll", {ByName("Close", 2)}}});
        if (c.edit) c.edit(pe, layout);
        const Opened file(pe.Build());
        std::string outcome;
        const std::string thrown = Outcome([&] { outcome = Imports(file.state); });
        if (!thrown.empty()) outcome = thrown.substr(0, c.expected.size());
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

}  // namespace

// A CODEVIEW entry's record: each kind, at the edges of its fixed part and of
// the file (the record ends where the file does).
TEST(DebugWalkTest, CodeViewRecordsAtTheirEdges) {
    const auto bytes_of = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    // The length is given because the fourth byte is zero, and a string built from the bare
    // literal would stop there.
    const std::string guid("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
    // The fixed part is 4 + 16 + 4 = 24 bytes, and the path adds 5.
    const std::string rsds = "RSDS" + guid + std::string("\x07\x00\x00\x00", 4) + "a.pdb";
    // The fixed part is 16 bytes and the path adds 5, so a file that ends with this record has 16
    // + 21 = 37 bytes.
    const std::string nb10 = std::string("NB10\0\0\0\0\x78\x56\x34\x12\x02\0\0\0", 16) + "b.pdb";
    struct Case {
        const char* name;
        std::string record;   // at offset 16 of a file that ends with it
        uint32_t pointer;     // PointerToRawData
        uint32_t size;        // SizeOfData
        CodeViewKind kind;
        std::string shown;    // signature (kOther) or path
        uint32_t age;
    };
    // For RSDS, size 28 leaves 28 - 24 = 4 path bytes, "a.pd", and size 30 takes in the zero byte
    // that ends the path. Size 23 is too short for the fixed part, so only the signature is
    // reported. For NB10, size 16 leaves no path and 21 reaches the end of the file; 22 would need
    // one byte more. Pointer 0 counts as outside even though the file has bytes there.
    const Case cases[] = {
        {"RSDS with its path cut by the size", rsds + std::string(1, '\0') + "junk", 16, 28, CodeViewKind::kRsds, "a.pd", 7},
        {"RSDS up to its zero byte", rsds + std::string(1, '\0'), 16, 30, CodeViewKind::kRsds, "a.pdb", 7},
        {"RSDS one byte short of its fixed part", rsds, 16, 23, CodeViewKind::kOther, "RSDS", 0},
        {"NB10 with an empty path", nb10, 16, 16, CodeViewKind::kNb10, "", 2},
        {"NB10 to the end of the file", nb10, 16, 21, CodeViewKind::kNb10, "b.pdb", 2},
        {"another signature", std::string("XY\0Zrest", 8), 16, 8, CodeViewKind::kOther, std::string("XY\0Z", 4), 0},
        {"shorter than a signature", "abc", 16, 3, CodeViewKind::kTooShort, "", 0},
        {"one byte past the end of the file", nb10, 16, 22, CodeViewKind::kOutsideFile, "", 0},
        {"at offset 0", nb10, 0, 16, CodeViewKind::kOutsideFile, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The leading bytes keep the record away from offset 0, which is a case of its own.
        Bytes file(16, 0);
        const Bytes record = bytes_of(c.record);
        file.insert(file.end(), record.begin(), record.end());
        DebugDirectoryEntry entry{};
        entry.Type = kDebugTypeCodeView;
        entry.PointerToRawData = c.pointer;
        entry.SizeOfData = c.size;
        const CodeViewRecord read = ReadCodeView(ByteReader(file.data(), file.size()), entry);
        EXPECT_EQ(read.kind, c.kind);
        // Only kOther reports a signature. The remaining kinds are compared by path, which stays
        // empty for kTooShort and kOutsideFile.
        EXPECT_EQ(read.kind == CodeViewKind::kOther ? read.signature : read.path, c.shown);
        EXPECT_EQ(read.age, c.age);
        if (c.kind == CodeViewKind::kRsds) EXPECT_EQ(std::string(read.guid.begin(), read.guid.end()), guid);
        if (c.kind == CodeViewKind::kNb10) EXPECT_EQ(read.pdb_signature, 0x12345678u);
    }
    // The table: whole entries only, and never past the end of the file.
    const Bytes table(2 * sizeof(DebugDirectoryEntry) + 5, 0);
    const ByteReader reader(table.data(), table.size());
    // An entry has 28 bytes, so the 61 bytes of the table hold two whole entries and the last 5
    // are ignored.
    EXPECT_EQ(DebugEntries(reader, 0, table.size()).size(), 2u);
    // The range checked is that of the whole entries, not of the given size: 5 + 56 = 61 just
    // fits, while 6 + 56 = 62 is one byte too far.
    EXPECT_EQ(Outcome([&] { DebugEntries(reader, 5, table.size()); }), "");  // ends at the last byte
    EXPECT_EQ(Outcome([&] { DebugEntries(reader, 6, table.size()); }), "outside: debug directory 6 56");
}

// The checksum: words with end-around carry, the CheckSum field's word
// skipped wherever in it the offset points, a short last word padded with
// zeros, the 16-bit fold, plus the size; the same when the bytes come in
// two pieces.
TEST(CheckSumTest, WordsCarriesAndTheSkippedField) {
    struct Case {
        const char* name;
        Bytes bytes;
        // 100 lies past the end of the data in these cases, so no word is skipped.
        uint64_t checksum_offset;
        uint32_t expected;
    };
    // With the carry, 0xFFFFFFFF + 1 leaves 0 and the carry is added back, giving 1. In the fold,
    // 0x0001FFFF becomes 0xFFFF + 1 = 0x10000, which must be folded again to give 1. A last word
    // of bytes 2 and 3 counts as 0x0302. The number of bytes is added after the fold, so it is not
    // folded itself.
    const Case cases[] = {
        {"no bytes", {}, 0, 0},
        {"two words", {1, 0, 0, 0, 2, 0, 0, 0}, 100, 3 + 8},
        {"the field's word skipped", {1, 0, 0, 0, 2, 0, 0, 0}, 4, 1 + 8},
        {"an offset inside the field's word", {1, 0, 0, 0, 2, 0, 0, 0}, 6, 1 + 8},
        {"a short last word", {1, 0, 0, 0, 2, 3}, 100, 1 + 0x0302 + 6},
        {"an end-around carry", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}, 100, 1 + 8},
        {"the 16-bit fold", {0xFF, 0xFF, 1, 0, 0, 0, 0, 0}, 100, 1 + 8},
        {"only the field is not zero", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 4, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view bytes(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(ComputeCheckSum(bytes, c.checksum_offset), c.expected);
        // Too little data for two pieces; substr(4) would throw on fewer than 4 bytes.
        if (bytes.size() <= 4) continue;
        // The offset counts from the start of the data, not of a piece. In the case with offset 4
        // the skipped word opens the second piece, so the accumulator has to carry its position
        // from one Add to the next.
        CheckSumAccumulator pieces(c.checksum_offset);
        pieces.Add(bytes.substr(0, 4));
        pieces.Add(bytes.substr(4));
        EXPECT_EQ(pieces.Finish(), c.expected);
    }
}

// The TLS callback array at the edges of its section's raw data and of the
// file, at both pointer widths: the list ends at a zero entry, before an
// entry cut by the end of the raw data or of the file, or not at all when the
// array lies in no raw data.
TEST(TlsWalkTest, CallbackArraysAtTheirEdges) {
    struct Case {
        const char* name;
        bool pe32;
        uint32_t array_rva;                // in .data (raw data at 0x400..0x1400) or .bss (no raw data)
        std::vector<uint64_t> entries;     // stored from array_rva on, each pointer-sized
        int64_t file_size;                 // -1: the whole section
        std::vector<uint64_t> callbacks;   // as RVAs
        TlsCallbacksEnd end;
    };
    // RVA 0x1100 is file offset 0x500, so a file of 0x510 bytes holds two 8-byte entries, one of
    // 0x50C holds one and a half, and one of 0x480 ends before the array. The raw data ends at RVA
    // 0x2000: 0x1FFC leaves 4 bytes, half a PE32+ entry, and 0x1FF8 leaves room for two 4-byte
    // PE32 entries. The 0x1030 stored after a zero entry must not be returned.
    const Case cases[] = {
        {"a zero first entry", false, 0x1100, {0}, -1, {}, TlsCallbacksEnd::kZeroEntry},
        {"entries up to the end of the file", false, 0x1100, {0x1010, 0x1020}, 0x400 + 0x110, {0x1010, 0x1020},
         TlsCallbacksEnd::kNoZeroEntry},
        {"an entry cut by the end of the file", false, 0x1100, {0x1010, 0x1020}, 0x400 + 0x10C, {0x1010},
         TlsCallbacksEnd::kNoZeroEntry},
        {"an array starting past the end of the file", false, 0x1100, {}, 0x400 + 0x80, {},
         TlsCallbacksEnd::kNoZeroEntry},
        {"PE32+: half an entry left in the raw data", false, 0x1FFC, {}, -1, {}, TlsCallbacksEnd::kNoZeroEntry},
        {"PE32: two entries fill the raw data's last 8 bytes", true, 0x1FF8, {0x1010, 0x1020}, -1,
         {0x1010, 0x1020}, TlsCallbacksEnd::kNoZeroEntry},
        {"PE32: entries up to a zero one", true, 0x1100, {0x1010, 0x1020, 0, 0x1030}, -1, {0x1010, 0x1020},
         TlsCallbacksEnd::kZeroEntry},
        {"in a section without raw data", false, 0x3000, {}, -1, {}, TlsCallbacksEnd::kOutsideRawData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeBuilder pe;
        if (c.pe32) pe.MakePe32();
        pe.AddSection(".data", 0x1000, 0x1000, 0x400, 0x1000, 0xC0000040);
        pe.AddSection(".bss", 0x3000, 0x1000, 0, 0, 0xC0000080);
        // Taken after MakePe32, so that the addresses below use the image base of the chosen
        // format.
        const uint64_t base = pe.optional.ImageBase;
        const uint32_t width = c.pe32 ? 4 : 8;
        // Four pointers and two 4-byte fields: 4 * 4 + 8 = 24 bytes for PE32 and 4 * 8 + 8 = 40
        // for PE32+.
        pe.SetDirectory(kDirTls, 0x1000, c.pe32 ? 24 : 40);
        pe.PutAtRva(0x1000 + 3 * width, LittleEndian(base + c.array_rva, width));  // AddressOfCallBacks
        // Entries are stored as virtual addresses, but a zero stays zero. With the base added it
        // would no longer end the list.
        for (size_t i = 0; i < c.entries.size(); ++i)
            pe.PutAtRva(c.array_rva + static_cast<uint32_t>(i) * width,
                        LittleEndian(c.entries[i] ? base + c.entries[i] : 0, width));
        pe.file_size = c.file_size;
        const Opened file(pe.Build(), c.pe32);
        // 0x400 is the file offset of the directory placed at RVA 0x1000; even the shortest file,
        // 0x480 bytes, still contains it whole.
        const TlsRecord tls = ReadTls(file.state, 0x400);
        EXPECT_EQ(tls.directory.AddressOfCallBacks, base + c.array_rva);
        std::vector<uint64_t> rvas;
        for (const uint64_t va : tls.callbacks) rvas.push_back(va - base);
        EXPECT_EQ(rvas, c.callbacks);
        EXPECT_EQ(tls.end, c.end);
    }
}

// The Export report over fixture files.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/import_export_builder.h"
#include "support/import_export_expect.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::test::expect;

namespace {

// The server inherits this zone, eight hours east of UTC, so local times
// differ visibly from UTC.
const bool kZoneSet = [] { return setenv("TZ", "CST-8", 1) == 0; }();

constexpr uint64_t kBase = 0x140000000ull;
constexpr uint32_t kNowhere = 0x9000;  // an RVA no section holds

// .text holds RVAs 0x1000-0x13FF in memory but only 0x1000-0x11FF on disk.
// .edata's raw data ends the file at offset 0xA00 (RVA 0x3400).
PeBuilder Sections() {
    // The arguments are name, RVA, size in memory, file offset, size on disk and characteristics.
    // An RVA in .text maps to the file as rva - 0x1000 + 0x400, so 0x1010 becomes 0x410; 0x1300
    // lies past the 0x200 raw bytes and has no offset.
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x400, 0x400, 0x200, 0x60000020);
    pe.AddSection(".edata", 0x3000, 0x1000, 0x600, 0x400, 0x40000040);
    return pe;
}

ExportContents MainSpec() {
    ExportContents contents;
    contents.major_version = 1;
    contents.minor_version = 2;
    // Position decides the ordinal: slot i is exported as base + i, so 0x1010 gets 1 and kNowhere
    // gets 7. The zero at index 1 is an empty slot that still uses up ordinal 2; the one at index
    // 2 is replaced by the address of the forwarder text.
    contents.functions = {0x1010, 0, 0 /* forwarder */, 0x1020, 0x1030, 0x1300, kNowhere};
    // The number beside a name is a slot index, not an export ordinal: Gamma's 3 leads to ordinal
    // 4. Stray's 9 is past the seven slots, so it counts in named_function_count (5) but appears
    // in no slot.
    contents.names = {{"Alpha", 0}, {"Forwarded", 2}, {"Gamma", 3}, {"Beta", 3}, {"Stray", 9}};
    contents.forwarders = {{2, "NTDLL.RtlAllocateHeap"}};
    return contents;
}

// Replies are compared as text, so the order of these pairs matters as much as their values. A foa
// of UINT64_MAX stands for an RVA with no bytes in the file, and an empty slot still expects
// function_va to be kBase.
std::string Slot(uint32_t rva, uint64_t foa, uint32_t ordinal, const std::string& name, bool named,
                 const std::string& section, const std::string& status, const std::string& target) {
    return Obj({HD("function_rva", rva), HD("function_va", kBase + rva), HD("function_foa", foa),
                F("export_ordinal", N(ordinal)), F("function_name", S(name)), F("has_named", B(named)),
                F("section_name", S(section)), F("status", S(status)), F("forward_target", S(target))});
}

std::string Body() { return WithoutTimestamp(Call("Export").body); }

TEST(Export, ListsEverySlotWithNameSectionAndForwarder) {
    ASSERT_TRUE(kZoneSet);
    PeBuilder pe = Sections();
    const ExportLayout layout = PlaceExports(pe, 0x3000, MainSpec());
    OpenOnShared(WriteTempFile(pe.Build()));
    const uint32_t forwarder = layout.forwarder_rvas[0];
    const std::string expected = Reply(
        true,
        Obj({F("message", S("Export table data parsing succeeded")),
             F("export_info",
               Obj({F("export_table_global",
                      Obj({HD("export_dir_rva", 0x3000), HD("export_dir_foa", 0x600), HD("characteristics", 0),
                           HD("timestamp", 0), F("timestamp_local", S("1970-01-01 08:00:00")),
                           F("major_version", N(1)), F("minor_version", N(2)), F("module_name", S("fixture.dll")),
                           HD("base_ordinal", 1), F("total_function_count", N(7)),
                           F("named_function_count", N(5))})),
                    F("export_function_count", N(7)),
                    F("export_functions",
                      Arr({Slot(0x1010, 0x410, 1, "Alpha", true, ".text", "normal", "nothing"),
                           Slot(0, UINT64_MAX, 2, "None", false, "unknown", "Invalid address", "nothing"),
                           Slot(forwarder, pe.FileOffsetOf(forwarder), 3, "Forwarded", true, ".edata",
                                "Forwarding function", "NTDLL.RtlAllocateHeap"),
                           // Named by two entries: the first in the ordinal table wins.
                           Slot(0x1020, 0x420, 4, "Gamma", true, ".text", "normal", "nothing"),
                           Slot(0x1030, 0x430, 5, "None", false, ".text", "normal", "nothing"),
                           // In .text's memory but not in its raw data.
                           Slot(0x1300, UINT64_MAX, 6, "None", false, ".text", "normal", "nothing"),
                           Slot(kNowhere, UINT64_MAX, 7, "None", false, "unknown", "normal", "nothing")}))}))}));
    EXPECT_EQ(Body(), expected);
}

// Without PlaceExports the directory entry stays 0, which is reported as a success with no
// functions. A nonzero RVA that no section holds is an error instead, as the damage cases below
// show.
TEST(Export, MissingDirectoryIsASuccessWithAReason) {
    OpenOnShared(WriteTempFile(Sections().Build()));
    EXPECT_EQ(Body(), Reply(true, Obj({F("export_info",
                                         Obj({F("reason", S("Export table data not found (RVA of export table entry "
                                                            "in data directory table is 0)")),
                                              F("export_function_count", N(0))})),
                                       F("message", S("Export table data not found"))})));
    EXPECT_EQ(Call("Close").status, 200);
    EXPECT_EQ(Body(), ErrorReply("PE file is not opened, please call open first"));
}

// "name|has_named|section|status|target" of each slot.
std::vector<std::string> Slots(const std::string& body_text) {
    std::vector<std::string> out;
    cJSON* body = cJSON_Parse(body_text.c_str());
    const cJSON* info = cJSON_GetObjectItem(cJSON_GetObjectItem(body, "result"), "export_info");
    const cJSON* slot = nullptr;
    cJSON_ArrayForEach(slot, cJSON_GetObjectItem(info, "export_functions")) {
        out.push_back(std::string(cJSON_GetObjectItem(slot, "function_name")->valuestring) + "|" +
                      (cJSON_IsTrue(cJSON_GetObjectItem(slot, "has_named")) ? "named" : "unnamed") + "|" +
                      cJSON_GetObjectItem(slot, "section_name")->valuestring + "|" +
                      cJSON_GetObjectItem(slot, "status")->valuestring + "|" +
                      cJSON_GetObjectItem(slot, "forward_target")->valuestring);
    }
    cJSON_Delete(body);
    return out;
}

// The offset is where the structure starts and the length is what it needs in full, not the part
// that is missing. The file size is fixed text, so this fits only files built from Sections(),
// which end at 0xA00.
std::string Truncated(const std::string& what, uint64_t offset, uint64_t length) {
    return ErrorReply("Truncated PE structure: " + what + " at file offset " + Hex(offset) + " needs " +
                      std::to_string(length) + " bytes, file size is 2560");
}

// With two slots and one name, the 40-byte directory is followed by the address table at 0x3028,
// the name pointers at 0x3030 and the ordinals at 0x3034. The expected offsets 0x628 and 0x634
// depend on this, so adding entries to `one` shifts the tables.
TEST(Export, DamagedAndHostileDirectories) {
    ExportContents one;
    one.functions = {0x1010, 0 /* forwarder */};
    one.names = {{"F", 0}};
    one.forwarders = {{1, "X.Y"}};
    // Damage goes between PlaceExports and Build: the layout must exist to know what to patch, and
    // the patch must be in before the bytes are written.
    auto make = [&one](auto&& damage) {
        PeBuilder pe = Sections();
        const ExportLayout layout = PlaceExports(pe, 0x3000, one);
        damage(pe, layout);
        return WriteTempFile(pe.Build());
    };
    // In .edata a file offset is rva - 0x3000 + 0x600, so 0x33FD is offset 0x9FD, or file_end - 3.
    // The last case puts a 40-byte directory at 0x33EC, where only 20 bytes remain.
    const uint64_t file_end = 0xA00;  // RVA 0x3400

    struct Case {
        std::string path;
        std::string expected;  // a whole body, or empty to compare `slots`
        std::vector<std::string> slots;
    } cases[] = {
        {make([](PeBuilder& pe, const ExportLayout&) { pe.SetDirectory(kDirExport, kNowhere, 40); }),
         ErrorReply("Export table pointer is null, unable to parse export data")},
        {make([](PeBuilder& pe, const ExportLayout& l) { pe.PutU32AtRva(l.directory + 28, kNowhere); }),
         ErrorReply("The pointer of the exported function address table is null")},
        // Name tables in no section: every slot unnamed.
        {make([](PeBuilder& pe, const ExportLayout& l) { pe.PutU32AtRva(l.directory + 32, kNowhere); }), "",
         {"None|unnamed|.text|normal|nothing", "None|unnamed|.edata|Forwarding function|X.Y"}},
        {make([](PeBuilder& pe, const ExportLayout& l) { pe.PutU32AtRva(l.directory + 36, kNowhere); }), "",
         {"None|unnamed|.text|normal|nothing", "None|unnamed|.edata|Forwarding function|X.Y"}},
        // A name pointer in no section: named, but no name to show.
        {make([](PeBuilder& pe, const ExportLayout& l) { pe.PutU32AtRva(l.names, kNowhere); }), "",
         {"None|named|.text|normal|nothing", "None|unnamed|.edata|Forwarding function|X.Y"}},
        // A forwarder inside the directory range but in no section's raw data.
        {make([](PeBuilder& pe, const ExportLayout& l) {
             // The wider size makes the directory cover 0x3000-0x3FFF, so 0x3800 counts as a
             // forwarder. The raw data of .edata stops at 0x3400, so there is no text to read and
             // the target becomes "unknown".
             pe.SetDirectory(kDirExport, 0x3000, 0x1000);
             pe.PutU32AtRva(l.functions + 4, 0x3800);
         }),
         "", {"F|named|.text|normal|nothing", "None|unnamed|.edata|Forwarding function|unknown"}},
        // A forwarder that points at its own address table slot: its text is the slot's bytes.
        {make([](PeBuilder& pe, const ExportLayout& l) { pe.PutU32AtRva(l.functions + 4, l.functions + 4); }), "",
         {"F|named|.text|normal|nothing",
          "None|unnamed|.edata|Forwarding function|" + std::string{static_cast<char>((0x3000 + 40 + 4) & 0xFF), 0x30}}},
        // Counts far beyond the file: the tables are checked before any slot is built.
        {make([](PeBuilder& pe, const ExportLayout& l) { pe.PutU32AtRva(l.directory + 20, 0xFFFFFFFF); }),
         Truncated("export address table", 0x628, 4ull * 0xFFFFFFFF)},
        {make([](PeBuilder& pe, const ExportLayout& l) { pe.PutU32AtRva(l.directory + 24, 0xFFFFFFFF); }),
         Truncated("export ordinal table", 0x634, 2ull * 0xFFFFFFFF)},
        // Texts and the directory running into the end of the file.
        {make([&](PeBuilder& pe, const ExportLayout& l) {
             // Three letters fill 0x33FD-0x33FF, the last bytes of the file, and leave no room for
             // the closing zero. The error therefore asks for 4 bytes where 3 remain.
             pe.PutU32AtRva(l.functions + 4, 0x33FD).PutAtRva(0x33FD, {'A', 'B', 'C'});
             // Ends the directory range at 0x3400 so that 0x33FD falls inside it. An address
             // outside the range is an ordinary function, whose bytes are not read as forwarder
             // text.
             pe.SetDirectory(kDirExport, 0x3000, 0x400);
         }),
         Truncated("export forwarder", file_end - 3, 4)},
        {make([](PeBuilder& pe, const ExportLayout& l) {
             pe.PutU32AtRva(l.names, 0x33FE).PutAtRva(0x33FE, {'A', 'B'});
         }),
         Truncated("export name", file_end - 2, 3)},
        {make([](PeBuilder& pe, const ExportLayout& l) {
             pe.PutU32AtRva(l.directory + 12, 0x33FF).PutAtRva(0x33FF, {'A'});
         }),
         Truncated("export module name", file_end - 1, 2)},
        {make([](PeBuilder& pe, const ExportLayout&) { pe.SetDirectory(kDirExport, 0x33EC, 40); }),
         Truncated("export directory", file_end - 20, 40)},
    };
    for (const Case& c : cases) {
        OpenOnShared(c.path);
        const std::string body = Body();
        if (c.expected.empty()) {
            EXPECT_EQ(Slots(body), c.slots) << body;
        } else {
            EXPECT_EQ(body, c.expected);
        }
    }
    // A module name in no section is not an error: unlike a name cut off by the end of the file,
    // it is replaced by a fixed text.
    OpenOnShared(make([](PeBuilder& pe, const ExportLayout& l) { pe.PutU32AtRva(l.directory + 12, kNowhere); }));
    EXPECT_NE(Body().find("\"module_name\":\"Unknown module name\""), std::string::npos);
}

TEST(Export, ManyNamedExportsWithOrdinalsAbove32767) {
    // 40000 slots, every one named, listed in reverse in the name table;
    // Base 40000 gives export ordinals up to 79999.
    ExportContents contents;
    contents.base = 40000;
    for (uint32_t i = 0; i < 40000; ++i) contents.functions.push_back(0x1000 + (i % 0x200));
    // The condition tests before it decrements, so the body sees 39999 down to 0 and the unsigned
    // counter is never used after wrapping. Name entry 0 thus belongs to slot 39999, and a lookup
    // that ignored the ordinal table would give wrong names.
    for (uint32_t i = 40000; i-- > 0;) contents.names.push_back({"f" + std::to_string(i), static_cast<uint16_t>(i)});
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    // The address, name pointer and ordinal tables take 400000 bytes and the name texts up to
    // 280000 more, which fits in the 786432 bytes of this section.
    pe.AddSection(".edata", 0x10000, 0xC0000, 0x600, 0xC0000, 0x40000040);
    PlaceExports(pe, 0x10000, contents);
    OpenOnShared(WriteTempFile(pe.Build()));

    const HttpResponse reply = Call("Export");
    ASSERT_EQ(reply.status, 200);
    cJSON* body = cJSON_Parse(reply.body.c_str());
    const cJSON* slots = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(body, "result"), "export_info"),
                                             "export_functions");
    ASSERT_EQ(cJSON_GetArraySize(slots), 40000);
    // 32767 and 32768 straddle the largest signed 16-bit value, where an index read as signed
    // would turn negative.
    for (int i : {0, 32767, 32768, 39999}) {
        const cJSON* slot = cJSON_GetArrayItem(slots, i);
        EXPECT_STREQ(cJSON_GetObjectItem(slot, "function_name")->valuestring, ("f" + std::to_string(i)).c_str());
        EXPECT_EQ(cJSON_GetObjectItem(slot, "export_ordinal")->valuedouble, 40000 + i);
    }
    cJSON_Delete(body);
}

}  // namespace

// Disassemble over a fixture built byte by byte: a call through the import
// address table, a RIP-relative string load, a call to an export, a jump to
// a function start of the exception table, a call outside every section,
// starts that lie nowhere, and the instruction bound.
#include <gtest/gtest.h>

#include "pe/pe_constants.h"
#include "pe/pe_structs.h"
#include "support/file_tools.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

constexpr uint32_t kNopSectionBytes = 0x18800;  // more one-byte instructions than one request decodes

// What the code of both fixtures reaches in .rdata (RVA 0x2000): the import
// KERNEL32.dll!GetLastError through the slot at 0x2100, the string `literal`
// at 0x2200, and the export "Exported" at 0x1040 of the module `module`.
void AddNames(PeBuilder& pe, const char* module, const char* literal) {
    pe.SetDirectory(kDirImport, 0x2000, 0x28);
    pe.PutU32AtRva(0x2000, 0x2080).PutU32AtRva(0x200C, 0x20C0).PutU32AtRva(0x2010, 0x2100);
    pe.PutU64AtRva(0x2080, 0x20D0).PutU64AtRva(0x2100, 0x20D0);
    pe.PutStringAtRva(0x20C0, "KERNEL32.dll");
    pe.PutU16AtRva(0x20D0, 1).PutStringAtRva(0x20D2, "GetLastError");
    pe.PutStringAtRva(0x2200, literal);
    pe.SetDirectory(kDirExport, 0x2300, 0x80);
    pe.PutU32AtRva(0x230C, 0x2340).PutU32AtRva(0x2310, 1).PutU32AtRva(0x2314, 1).PutU32AtRva(0x2318, 1);
    pe.PutU32AtRva(0x231C, 0x2350).PutU32AtRva(0x2320, 0x2358).PutU32AtRva(0x2324, 0x2360);
    pe.PutStringAtRva(0x2340, module);
    pe.PutU32AtRva(0x2350, 0x1040).PutU32AtRva(0x2358, 0x2370).PutU16AtRva(0x2360, 0);
    pe.PutStringAtRva(0x2370, "Exported");
}

const std::string& FixturePath() {
    static const std::string path = [] {
        PeBuilder pe;
        pe.optional.SizeOfImage = 0x1E000;
        pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
        pe.AddSection(".rdata", 0x2000, 0x400, 0x600, 0x400, 0x40000040);
        pe.AddSection(".pdata", 0x3000, 0x18, 0xA00, 0x200, 0x40000040);
        pe.AddSection(".nops", 0x4000, kNopSectionBytes, 0xC00, kNopSectionBytes, 0x60000020);
        pe.PutAtRva(0x1000, {
            0xFF, 0x15, 0xFA, 0x10, 0x00, 0x00,        // 0x1000 call [rip+0x10fa]: IAT slot 0x2100
            0x48, 0x8D, 0x0D, 0xF3, 0x11, 0x00, 0x00,  // 0x1006 lea rcx, [rip+0x11f3]: the literal at 0x2200
            0xE8, 0x2E, 0x00, 0x00, 0x00,              // 0x100D call 0x1040: the export
            0xE9, 0x34, 0x00, 0x00, 0x00,              // 0x1012 jmp 0x104b: a function start
            0xE8, 0xE4, 0xBF, 0x01, 0x00,              // 0x1017 call 0x1d000: inside the image, in no section
            0xC3,                                      // 0x101C ret
        });
        pe.PutAtRva(0x1040, {0xC3});
        pe.PutAtRva(0x104B, {0xC3});
        AddNames(pe, "fixture.exe", "hello, disassembler");
        // Exception table: functions at 0x1000 and 0x104b.
        pe.SetDirectory(kDirException, 0x3000, 0x18);
        pe.PutU32AtRva(0x3000, 0x1000).PutU32AtRva(0x3004, 0x101D).PutU32AtRva(0x3008, 0x2400);
        pe.PutU32AtRva(0x300C, 0x104B).PutU32AtRva(0x3010, 0x104C).PutU32AtRva(0x3014, 0x2400);
        pe.PutAtRva(0x4000, Bytes(kNopSectionBytes, 0x90));
        return WriteTempFile(pe.Build(), "disassemble.exe");
    }();
    return path;
}

// The reply of the six instructions at RVA 0x1000.
std::string SixInstructions() {
    return "{\"message\":\"Disassembly completed\",\"disassemble_result\":{\"disassemble_config\":{\"file_path\":" +
           JsonQuote(ServerPath(FixturePath())) +
           ",\"machine_hex\":\"0x00008664\",\"machine_dec\":34404,\"mode\":\"x86-64\","
           "\"start_foa_hex\":\"0x00000400\",\"start_foa_dec\":1024,\"start_rva_hex\":\"0x00001000\",\"start_rva_dec\":"
           "4096,\"start_va_hex\":\"0x140001000\",\"start_va_dec\":5368713216,\"count\":6,\"count_unit\":"
           "\"instructions\",\"max_instructions\":100000,\"name_notes\":[]},\"instructions\":["
           "{\"foa_hex\":\"0x00000400\",\"foa_dec\":1024,\"rva_hex\":\"0x00001000\",\"rva_dec\":4096,\"va_hex\":"
           "\"0x140001000\",\"va_dec\":5368713216,\"size\":6,\"bytes\":\"FF 15 FA 10 00 00\",\"mnemonic\":\"call\","
           "\"operands\":\"qword ptr [rip + 0x10fa]\",\"function_start\":true,\"target\":{\"va_hex\":\"0x140002100\","
           "\"va_dec\":5368717568,\"rva_hex\":\"0x00002100\",\"rva_dec\":8448,\"foa_hex\":\"0x00000700\",\"foa_dec\":1792,\"kind\":\"import\",\"name\":"
           "\"KERNEL32.dll!GetLastError\",\"section\":\".rdata\",\"section_offset_hex\":\"0x00000100\","
           "\"section_offset_dec\":256}},"
           "{\"foa_hex\":\"0x00000406\",\"foa_dec\":1030,\"rva_hex\":\"0x00001006\",\"rva_dec\":4102,\"va_hex\":"
           "\"0x140001006\",\"va_dec\":5368713222,\"size\":7,\"bytes\":\"48 8D 0D F3 11 00 00\",\"mnemonic\":\"lea\","
           "\"operands\":\"rcx, [rip + 0x11f3]\",\"target\":{\"va_hex\":\"0x140002200\",\"va_dec\":5368717824,"
           "\"rva_hex\":\"0x00002200\",\"rva_dec\":8704,\"foa_hex\":\"0x00000800\",\"foa_dec\":2048,\"kind\":\"string\",\"encoding\":\"ascii\",\"text\":"
           "\"hello, disassembler\",\"text_cut\":false,\"section\":\".rdata\",\"section_offset_hex\":\"0x00000200\","
           "\"section_offset_dec\":512}},"
           "{\"foa_hex\":\"0x0000040d\",\"foa_dec\":1037,\"rva_hex\":\"0x0000100d\",\"rva_dec\":4109,\"va_hex\":"
           "\"0x14000100d\",\"va_dec\":5368713229,\"size\":5,\"bytes\":\"E8 2E 00 00 00\",\"mnemonic\":\"call\","
           "\"operands\":\"0x140001040\",\"target\":{\"va_hex\":\"0x140001040\",\"va_dec\":5368713280,\"rva_hex\":"
           "\"0x00001040\",\"rva_dec\":4160,\"foa_hex\":\"0x00000440\",\"foa_dec\":1088,\"kind\":\"export\",\"name\":\"Exported\",\"section\":\".text\","
           "\"section_offset_hex\":\"0x00000040\",\"section_offset_dec\":64}},"
           "{\"foa_hex\":\"0x00000412\",\"foa_dec\":1042,\"rva_hex\":\"0x00001012\",\"rva_dec\":4114,\"va_hex\":"
           "\"0x140001012\",\"va_dec\":5368713234,\"size\":5,\"bytes\":\"E9 34 00 00 00\",\"mnemonic\":\"jmp\","
           "\"operands\":\"0x14000104b\",\"target\":{\"va_hex\":\"0x14000104b\",\"va_dec\":5368713291,\"rva_hex\":"
           "\"0x0000104b\",\"rva_dec\":4171,\"foa_hex\":\"0x0000044b\",\"foa_dec\":1099,\"kind\":\"function\",\"section\":\".text\",\"section_offset_hex\":"
           "\"0x0000004b\",\"section_offset_dec\":75}},"
           "{\"foa_hex\":\"0x00000417\",\"foa_dec\":1047,\"rva_hex\":\"0x00001017\",\"rva_dec\":4119,\"va_hex\":"
           "\"0x140001017\",\"va_dec\":5368713239,\"size\":5,\"bytes\":\"E8 E4 BF 01 00\",\"mnemonic\":\"call\","
           "\"operands\":\"0x14001d000\",\"target\":{\"va_hex\":\"0x14001d000\",\"va_dec\":5368827904,\"rva_hex\":"
           "\"0x0001d000\",\"rva_dec\":118784,\"kind\":\"outside_sections\"}},"
           "{\"foa_hex\":\"0x0000041c\",\"foa_dec\":1052,\"rva_hex\":\"0x0000101c\",\"rva_dec\":4124,\"va_hex\":"
           "\"0x14000101c\",\"va_dec\":5368713244,\"size\":1,\"bytes\":\"C3\",\"mnemonic\":\"ret\",\"operands\":\"\"}],"
           "\"statistics\":{\"instruction_count\":6,\"bytes_decoded\":29,\"stop_reason\":\"count reached\"}}}";
}

TEST(Disassemble, NamesWhatAddressOperandsReach) {
    OpenOnShared(FixturePath());
    // The same start as a file offset, an RVA and a VA gives the same reply.
    for (const auto& start : std::vector<std::vector<std::string>>{
             {"foa", "0x400", "6"}, {"rva", "0x1000", "6"}, {"va", "5368713216", "6", "instructions"}}) {
        const HttpResponse r = Call("Disassemble", start);
        EXPECT_EQ(r.status, 200) << start[0];
        EXPECT_EQ(WithoutTimestamp(r.body), Envelope("success", SixInstructions())) << start[0];
    }
    // An export marks the instruction where it starts, by name.
    const HttpResponse r = Call("Disassemble", {"rva", "0x1040", "1"});
    EXPECT_EQ(JsonAt(r.body, "result.disassemble_result.instructions.0.function_name"), "\"Exported\"");
}

TEST(Disassemble, StopsAtTheCountTheSectionEndAndTheBound) {
    OpenOnShared(FixturePath());
    const std::string statistics = "result.disassemble_result.statistics";
    struct Case {
        std::vector<std::string> params;
        std::string expected;
    } cases[] = {
        // A count in bytes that ends inside an instruction decodes only whole ones.
        {{"rva", "0x1000", "8", "bytes"},
         R"({"instruction_count":1,"bytes_decoded":6,"stop_reason":"bytes that are no valid instruction"})"},
        {{"rva", "0x101C", "1", "bytes"},
         R"({"instruction_count":1,"bytes_decoded":1,"stop_reason":"byte count reached"})"},
        // The last bytes of the section's raw data (0x1FE: 00 00 is one instruction).
        {{"rva", "0x11FE", "5"},
         R"({"instruction_count":1,"bytes_decoded":2,"stop_reason":"end of the section's raw data"})"},
        {{"rva", "0x4000", "100000"},
         R"({"instruction_count":100000,"bytes_decoded":100000,"stop_reason":"count reached"})"},
        {{"rva", "0x4000", "0x100000", "bytes"},
         R"({"instruction_count":100000,"bytes_decoded":100000,"stop_reason":"instruction bound reached"})"},
    };
    for (const Case& c : cases) {
        const HttpResponse r = Call("Disassemble", c.params);
        EXPECT_EQ(r.status, 200) << c.params[1];
        EXPECT_EQ(JsonAt(r.body, statistics), c.expected) << c.params[1] << " " << c.params[2];
    }
}

TEST(Disassemble, RawDataPastTheEndOfTheFileIsNotRead) {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.PutAtRva(0x1000, {0x90, 0xC3});
    pe.file_size = 0x402;  // the section's raw data ends 0x1FE bytes past the end of the file
    OpenOnShared(WriteTempFile(pe.Build()));
    const std::string statistics = "result.disassemble_result.statistics";
    EXPECT_EQ(JsonAt(Call("Disassemble", {"rva", "0x1000", "100"}).body, statistics),
              R"({"instruction_count":2,"bytes_decoded":2,"stop_reason":"end of the section's raw data"})");
    EXPECT_EQ(WithoutTimestamp(Call("Disassemble", {"rva", "0x1100", "100"}).body),
              ErrorBody("The start lies in a section's raw data past the end of the file"));
}

// ARM64 reaches addresses in two steps (ADRP then a load or ADD through the
// register); a word the engine does not know is shown and skipped; a write to
// the register forgets its page.
TEST(Disassemble, Arm64NamesWhatAdrpPairsReach) {
    PeBuilder pe;
    pe.file.Machine = kMachineArm64;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".rdata", 0x2000, 0x400, 0x600, 0x400, 0x40000040);
    const uint32_t code[] = {
        0xB0000010,  // 0x1000 adrp x16, page 0x2000
        0xF9408210,  // 0x1004 ldr x16, [x16, #0x100]: the IAT slot 0x2100
        0xD61F0200,  // 0x1008 br x16
        0xB0000000,  // 0x100C adrp x0, page 0x2000
        0x91080000,  // 0x1010 add x0, x0, #0x200: the literal at 0x2200
        0x9400000B,  // 0x1014 bl 0x1040: the export
        0x00000000,  // 0x1018 no instruction: shown as .inst, decoding goes on
        0xB0000010,  // 0x101C adrp x16, page 0x2000
        0xD2800030,  // 0x1020 movz x16, #1: the page is gone
        0xF9400601,  // 0x1024 ldr x1, [x16, #8]: no target
    };
    for (uint32_t i = 0; i < std::size(code); ++i) pe.PutU32AtRva(0x1000 + 4 * i, code[i]);
    pe.PutU32AtRva(0x1040, 0xD65F03C0);  // ret
    AddNames(pe, "arm64.dll", "hello, arm64");
    OpenOnShared(WriteTempFile(pe.Build(), "arm64.dll"));

    const HttpResponse r = Call("Disassemble", {"rva", "0x1000", "10"});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(JsonAt(r.body, "result.disassemble_result.disassemble_config.mode"), "\"ARM64\"");
    const struct {
        const char* mnemonic;
        const char* target;  // kind and name or text, "" for none
    } expected[] = {
        {"adrp", ""},
        {"ldr", "\"import\" \"KERNEL32.dll!GetLastError\""},
        {"br", ""},
        {"adrp", ""},
        {"add", "\"string\" \"hello, arm64\""},
        {"bl", "\"export\" \"Exported\""},
        {".inst", ""},
        {"adrp", ""},
        {"movz", ""},
        {"ldr", ""},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        const std::string at = "result.disassemble_result.instructions." + std::to_string(i) + ".";
        EXPECT_EQ(JsonAt(r.body, at + "mnemonic"), "\"" + std::string(expected[i].mnemonic) + "\"") << i;
        const std::string kind = JsonAt(r.body, at + "target.kind");
        const std::string name = JsonAt(r.body, at + (kind == "\"string\"" ? "target.text" : "target.name"));
        EXPECT_EQ(kind == "<missing>" ? "" : kind + " " + name, expected[i].target) << i;
    }
    EXPECT_EQ(JsonAt(r.body, "result.disassemble_result.instructions.6.operands"), "\"0x00000000\"");
}

TEST(Disassemble, StartsThatLieNowhereAndBadParameters) {
    OpenOnShared(FixturePath());
    const struct {
        std::vector<std::string> params;
        std::string error;
    } failures[] = {
        {{"foa", "0x10", "1"}, "The start file offset lies in no section's raw data"},
        {{"rva", "0x9000000", "1"}, "The start RVA lies in no section's raw data"},
        {{"va", "0x1000", "1"}, "The start VA lies below the image base"},
        {{"va", "0x14001d000", "1"}, "The start VA lies in no section's raw data"},
    };
    for (const auto& c : failures) {
        const HttpResponse r = Call("Disassemble", c.params);
        EXPECT_EQ(r.status, 400) << c.params[1];
        EXPECT_EQ(WithoutTimestamp(r.body), ErrorBody(c.error)) << c.params[1];
    }
    const std::vector<std::string> refused[] = {
        {"rva", "0x1000", "100001"}, {"rva", "0x1000", "1048577", "bytes"}, {"rva", "0x1000", "0"},
        {"file", "0x1000", "1"},     {"rva", "-1", "1"},                    {"rva", "0x1000", "1", "words"},
        {"rva", "0x1000"},
    };
    for (const auto& params : refused)
        EXPECT_EQ(Call("Disassemble", params).body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}")
            << params.size() << " " << params[0] << " " << params[1];
}

}  // namespace

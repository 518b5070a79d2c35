/*
 * Drives the DisassembleCode call of a running server over HTTP and compares its replies with
 * texts written out by hand. One small executable is written to disk once, and each test opens it
 * on the shared server before calling, because the open file is server state that outlives a test.
 * Replies are compared either whole, with the timestamp removed, or by one JSON path at a time.
 * The cases cover decoded instructions, bytes that decode to nothing, ranges at and past the
 * file's end, and a call after Close.
 */
#include <gtest/gtest.h>

#include "support/file_tools.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// The static local is set on first use, so the file is written once and later calls return the
// same path. The server must open that very file, since Config expects its path in the reply.
const std::string& FixturePath() {
    static const std::string path = WriteTempFile(FileToolsFixture().Build(), "tools.exe");
    return path;
}

// Config pastes this text between JSON quotes without escaping it, so it must not hold quotes or
// backslashes.
const char kCapstoneInfo[] = "Capstone engine, architecture x86, 64-bit mode (CS_ARCH_X86, CS_MODE_64)";
const char kNothingLine[] =
    "[!] Disassembly did not get any instructions (may be a data region or engine initialization failure)\n";

// Returns an unfinished piece of JSON: it opens the disasm_result object and ends with a comma,
// and the caller adds the instructions, the statistics and the closing brace. Hex and decimal come
// in separately, so a test states both readings itself, such as 0x00000400 and 1024.
std::string Config(const char* start_hex, int start, const char* len_hex, int length) {
    return "{\"disasm_config\":{\"file_path\":" + JsonQuote(ServerPath(FixturePath())) + ",\"start_foa_hex\":\"" + start_hex +
           "\",\"start_foa_dec\":" + std::to_string(start) + ",\"disasm_len_hex\":\"" + len_hex +
           "\",\"disasm_len_dec\":" + std::to_string(length) + ",\"capstone_info\":\"" + kCapstoneInfo + "\"},";
}

TEST(DisassembleCode, DecodesTheStretchFromTheFileOnDisk) {
    OpenOnShared(FixturePath());
    HttpResponse r = Call("DisassembleCode", {"0x400", "1"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       "{\"message\":\"Disassembly completed, instructions successfully identified\",\"disasm_result\":" +
                           Config("0x00000400", 1024, "0x00000001", 1) +
                           "\"disasm_instructions\":[{\"opcode_size_bytes\":1,\"opstring_size_chars\":4,"
                           "\"real_foa_hex\":\"0x00000400\",\"real_foa_dec\":1024,\"opcode_hex_array\":[\"C3\"],"
                           "\"disassembled_instruction\":\"ret \"}],"
                           "\"statistics\":{\"total_instructions\":1,\"total_bytes_disassembled\":1}}}"));

    // Not an instruction at the first byte: success without instructions, and the console line.
    r = Call("DisassembleCode", {"0x430", "1"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success",
                       "{\"message\":\"Disassembly completed, no valid instructions identified\",\"disasm_result\":" +
                           Config("0x00000430", 1072, "0x00000001", 1) +
                           "\"disasm_instructions\":[],"
                           "\"statistics\":{\"total_instructions\":0,\"total_bytes_disassembled\":1}}}"));
    // The console text does not come with the HTTP reply, so the test waits for it.
    EXPECT_TRUE(SharedServer().WaitForOutput(kNothingLine));
}

TEST(DisassembleCode, InstructionsAndRanges) {
    OpenOnShared(FixturePath());
    const std::string result = "result.disasm_result.";
    // Two results worth tracing: the call sits at byte 1 of its stretch and is 5 bytes long, so it
    // ends at 6, and 6 + 0x0A gives the target 0x10. The file has 1792 bytes and 0x6FE is 1790, so
    // 2 bytes still fit, while 3 would end at 1793 and are refused.
    struct Case {
        std::vector<std::string> params;
        std::string path;
        // JSON text as it stands in the reply, so string values keep their quotes.
        std::string expected;
    } cases[] = {
        // Decoding stops at the first invalid bytes; the statistics keep the requested length.
        {{"0x410", "4"}, result + "statistics", "{\"total_instructions\":2,\"total_bytes_disassembled\":4}"},
        {{"0x410", "4"},
         result + "disasm_instructions.1",
         "{\"opcode_size_bytes\":1,\"opstring_size_chars\":4,\"real_foa_hex\":\"0x00000411\",\"real_foa_dec\":1041,"
         "\"opcode_hex_array\":[\"90\"],\"disassembled_instruction\":\"nop \"}"},
        // Branch targets count from the first byte of the stretch.
        {{"0x420", "6"},
         result + "disasm_instructions.1",
         "{\"opcode_size_bytes\":5,\"opstring_size_chars\":9,\"real_foa_hex\":\"0x00000421\",\"real_foa_dec\":1057,"
         "\"opcode_hex_array\":[\"E8\",\"0A\",\"00\",\"00\",\"00\"],\"disassembled_instruction\":\"call 0x10\"}"},
        {{"0x6FE", "2"}, result + "statistics", "{\"total_instructions\":2,\"total_bytes_disassembled\":2}"},
        {{"0x6FE", "2"}, result + "disasm_instructions.1.disassembled_instruction", "\"pop rdx\""},
        {{"0x6FE", "3"},
         "result.error",
         "\"Disassembly range exceeds file size (file size: 1792 bytes, requested range: 1790~1793 bytes)\""},
        {{"1792", "1"},
         "result.error",
         "\"Disassembly range exceeds file size (file size: 1792 bytes, requested range: 1792~1793 bytes)\""},
    };
    for (const Case& c : cases) {
        HttpResponse r = Call("DisassembleCode", c.params);
        EXPECT_EQ(JsonAt(r.body, c.path), c.expected) << c.params[0] << " " << c.params[1] << " " << c.path;
        // The expected status follows from the path: a case that reads result.error must be
        // refused with 400.
        EXPECT_EQ(r.status, c.path == "result.error" ? 400 : 200);
    }
}

TEST(DisassembleCode, NeedsAnOpenedFile) {
    // Opening first makes the following Close succeed whatever test ran before on the shared
    // server.
    OpenOnShared(FixturePath());
    ASSERT_EQ(Call("Close").status, 200);
    HttpResponse r = Call("DisassembleCode", {"0", "1"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(WithoutTimestamp(r.body), ErrorBody("PE file is not opened, please call open first"));
}

}  // namespace

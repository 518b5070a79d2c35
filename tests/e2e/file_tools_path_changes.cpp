// The file content tools read the file again by the path given to "Open";
// by the time of the request that path may name something else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "text/cp936_texts.h"
#include "support/file_tools.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// The code is passed as text so that it can be joined to the message. CP936_COLON must expand to a
// string literal, as it is merged with the literal before it.
std::string OpenFailure(const char* code) {
    return std::string("Failed to get file size: Failed to open file (error code" CP936_COLON) + code + CP936_RPAREN;
}

struct Tool {
    const char* interface;
    std::vector<std::string> params;
};
// All four tools start at 0x400, the 1024 quoted in the errors for the shrunk file.
const Tool kHex{"HexASCII", {"0x400", "16"}};
const Tool kSignature{"SearchSignature", {"0x400", "16", "C3"}};
const Tool kString{"SearchString", {"0x400", "16", "needle"}};
const Tool kDisassemble{"DisassembleCode", {"0x400", "1"}};

// Each row opens a good file, changes what lies at its path and then calls all four tools, so the
// answers depend on the path as it is now and not on what Open saw.
TEST(FileToolsPathChanges, ClearErrorsNeverAHang) {
    // Offset 1024 plus the one byte that kDisassemble asks for gives the range 1024~1025; 0x100 is
    // the 256.
    const std::string shrunk_range = "Disassembly range exceeds file size (file size: 256 bytes, requested range: "
                                     "1024~1025 bytes)";
    const std::string too_large = "Failed to get file size: Fseek failed to locate the end of the file";
    struct Case {
        const char* name;
        // Runs between Open and the tools. A failed ASSERT_EQ inside leaves only the lambda, so
        // the tools are still called afterwards.
        std::function<void(const std::string&)> change;
        std::string hex, signature, string, disassemble;  // "" : the request succeeds
    } cases[] = {
        {"fifo", [](const std::string& p) { unlink(p.c_str()), mkfifo(p.c_str(), 0600); }, OpenFailure("22"),
         OpenFailure("22"), OpenFailure("22"), "Failed to get file size: fail to open file"},
        {"directory", [](const std::string& p) { unlink(p.c_str()), mkdir(p.c_str(), 0700); }, OpenFailure("13"),
         OpenFailure("13"), OpenFailure("13"), "Failed to get file size: fail to open file"},
        {"missing", [](const std::string& p) { unlink(p.c_str()); }, OpenFailure("2"), OpenFailure("2"),
         OpenFailure("2"), "Failed to get file size: fail to open file"},
        {"shrunk", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0x100), 0); },
         "Start offset (1024) exceeds total file size (256)", "Start offset (1024) exceeds total file size (256)",
         "Start FOA (1024) exceeds file size (256)", shrunk_range},
        // 2 GiB and more: too large for 32-bit positions, not for 64-bit ones.
        {"grown", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0x80001000), 0); }, too_large,
         too_large, too_large, ""},
    };
    for (const Case& c : cases) {
        // A fresh file under the row's own name, since the change destroys or replaces it.
        const std::string path = WriteTempFile(FileToolsFixture().Build(), std::string(c.name) + ".exe");
        OpenOnShared(path);
        c.change(path);
        // Pairs each tool with its own expected text, because the wording for the same failure
        // differs between tools.
        for (const auto& [tool, error] : {std::pair{kHex, c.hex}, std::pair{kSignature, c.signature},
                                          std::pair{kString, c.string}, std::pair{kDisassemble, c.disassemble}}) {
            HttpResponse r = Call(tool.interface, tool.params);
            if (error.empty()) {
                EXPECT_EQ(r.status, 200) << c.name << " " << tool.interface << " " << r.body;
            } else {
                EXPECT_EQ(r.status, 400) << c.name << " " << tool.interface;
                EXPECT_EQ(WithoutTimestamp(r.body), ErrorBody(error)) << c.name << " " << tool.interface;
            }
        }
        if (std::string(c.name) == "shrunk") {  // what is on disk now, not what was opened
            // 0xF0 is 240, so 16 of the file's 256 bytes remain. A start inside the file with too
            // long a range is cut to those 16 bytes, where a start past the end is an error.
            HttpResponse r = Call("HexASCII", {"0xF0", "100"});
            EXPECT_EQ(JsonAt(r.body, "result.hex_ascii_info.statistics"),
                      "{\"total_read_bytes\":16,\"total_lines\":1}");
        }
        if (std::string(c.name) == "grown") {  // offsets past 2^31 in the instruction list
            // The file was extended to 0x80001000, so this offset lies in the added part, which
            // reads as zeros; 00 00 decodes to the add instruction below.
            HttpResponse r = Call("DisassembleCode", {"0x80000000", "2"});
            EXPECT_EQ(JsonAt(r.body, "result.disasm_result.disasm_instructions.0"),
                      "{\"opcode_size_bytes\":2,\"opstring_size_chars\":22,\"real_foa_hex\":\"0x80000000\","
                      "\"real_foa_dec\":2147483648,\"opcode_hex_array\":[\"00\",\"00\"],"
                      "\"disassembled_instruction\":\"add byte ptr [rax], al\"}");
            // Leaves no file with a length of over 2 GiB behind in the temporary directory.
            unlink(path.c_str());
        }
        // unlink does not remove a directory, and one left under this name could stand in the way
        // of the file written here by a later run.
        if (std::string(c.name) == "directory") rmdir(path.c_str());
    }
}

}  // namespace

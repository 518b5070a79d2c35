// Disassemble over real mingw-w64 programs and the ARM64 build of 7-Zip,
// against independent readings: x86_64-w64-mingw32-objdump -d (llvm-objdump -d
// for ARM64) for the instruction boundaries and mnemonics of .text, and
// python3-pefile for the import that each import address table slot holds
// (every call, jump or load through a slot must name that import).
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <fstream>
#include <map>
#include <set>

#include "support/command.h"
#include "support/mingw_programs.h"
#include "support/npm_corpus.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// Prints "T <rva> <raw size>" for .text, "N <slot VA> <DLL>!<name or #ordinal>"
// per imported function, then "I <VA>" per instruction objdump decodes in .text.
constexpr const char* kScript = R"PY(
import re, subprocess, sys
import pefile
path = sys.argv[1]
pe = pefile.PE(path)
text = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"][0]
print("T %d %d" % (text.VirtualAddress, text.SizeOfRawData))
for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
    for imp in entry.imports:
        # By ordinal as the file says (pefile would name some from its own ordinal tables).
        name = "#%d" % imp.ordinal if imp.import_by_ordinal else imp.name.decode()
        print("N %d %s!%s" % (imp.address, entry.dll.decode(), name))
out = subprocess.run(["x86_64-w64-mingw32-objdump", "-d", "-j", ".text", path], capture_output=True, text=True,
                     check=True).stdout
for line in out.splitlines():
    m = re.match(r"\s+([0-9a-f]+):\t[0-9a-f ]+\t\S", line)
    if m:
        print("I %d" % int(m.group(1), 16))
)PY";

const mingw::BuildResult& Programs() {
    static const mingw::BuildResult built = [] {
        std::ofstream(TempDir() + "/disassemble_readings.py") << kScript;
        return mingw::BuildAll(TempDir());
    }();
    return built;
}

class DisassembleAgainstObjdump : public ::testing::TestWithParam<std::string> {};

TEST_P(DisassembleAgainstObjdump, SameBoundariesAndImportNames) {
    ASSERT_TRUE(Programs().ok) << "building the mingw-w64 programs failed:\n" << Programs().log;
    const std::string path = TempDir() + "/" + GetParam();
    const CommandResult readings =
        RunCommand("/usr/bin/python3 '" + TempDir() + "/disassemble_readings.py' '" + path + "' 2>&1");
    ASSERT_EQ(readings.status, 0) << readings.output;
    uint64_t text_rva = 0, text_size = 0;
    std::map<uint64_t, std::string> imports;  // slot VA -> name
    std::vector<uint64_t> objdump;
    for (const std::string& line : Lines(readings.output)) {
        if (line.rfind("T ", 0) == 0) {
            const size_t blank = line.find(' ', 2);
            text_rva = std::stoull(line.substr(2, blank - 2));
            text_size = std::stoull(line.substr(blank + 1));
        } else if (line.rfind("N ", 0) == 0) {
            const size_t blank = line.find(' ', 2);
            imports[std::stoull(line.substr(2, blank - 2))] = line.substr(blank + 1);
        } else if (line.rfind("I ", 0) == 0) {
            objdump.push_back(std::stoull(line.substr(2)));
        }
    }
    ASSERT_GT(text_size, 0u) << readings.output;
    ASSERT_FALSE(imports.empty());

    OpenOnShared(path);
    const HttpResponse r =
        Call("Disassemble", {"rva", std::to_string(text_rva), std::to_string(text_size), "bytes"});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    cJSON* reply = cJSON_Parse(r.body.c_str());
    ASSERT_NE(reply, nullptr);
    const cJSON* list = FindPath(reply, "result.disassemble_result.instructions");
    ASSERT_TRUE(cJSON_IsArray(list));

    std::vector<uint64_t> ours;
    int import_calls = 0;
    for (const cJSON* insn = list->child; insn; insn = insn->next) {
        ours.push_back(static_cast<uint64_t>(FindPath(insn, "va_dec")->valuedouble));
        const cJSON* kind = FindPath(insn, "target.kind");
        if (!kind || std::string(kind->valuestring) != "import") continue;
        const auto slot = static_cast<uint64_t>(FindPath(insn, "target.va_dec")->valuedouble);
        ASSERT_TRUE(imports.count(slot)) << "no import at slot " << slot;
        EXPECT_EQ(FindPath(insn, "target.name")->valuestring, imports[slot]) << "slot " << slot;
        ++import_calls;
    }
    // Decoding ends at the first bytes that are no instruction; up to there
    // objdump finds the same instruction starts, and that is most of .text.
    ASSERT_FALSE(ours.empty());
    std::vector<uint64_t> theirs;
    for (uint64_t va : objdump)
        if (va <= ours.back()) theirs.push_back(va);
    EXPECT_EQ(ours, theirs);
    const double decoded = FindPath(reply, "result.disassemble_result.statistics.bytes_decoded")->valuedouble;
    EXPECT_GT(decoded, 0.9 * static_cast<double>(text_size));
    EXPECT_GT(import_calls, 0);
    cJSON_Delete(reply);
}

INSTANTIATE_TEST_SUITE_P(MingwPrograms, DisassembleAgainstObjdump,
                         ::testing::Values("hello.exe", "user.exe", "sockets.exe", "lib.dll"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

// Prints "N <slot VA> <DLL>!<name or #ordinal>" per imported function, then
// "I <VA> <mnemonic>" per instruction llvm-objdump decodes in .text.
constexpr const char* kArm64Script = R"PY(
import re, subprocess, sys
import pefile
path = sys.argv[1]
pe = pefile.PE(path)
for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
    for imp in entry.imports:
        name = "#%d" % imp.ordinal if imp.import_by_ordinal else imp.name.decode()
        print("N %d %s!%s" % (imp.address, entry.dll.decode(), name))
out = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", "-j", ".text", path], capture_output=True,
                     text=True, check=True).stdout
for line in out.splitlines():
    m = re.match(r"\s*([0-9a-f]+):\s+(\S+)", line)
    if m:
        print("I %d %s" % (int(m.group(1), 16), m.group(2)))
)PY";

// Our mnemonic and llvm-objdump's for the same instruction word: the same,
// or one of the aliases the two decoders prefer differently (a word neither
// decodes is ".inst" here, "udf" or "<unknown>" there).
bool SameArm64Mnemonic(const std::string& ours, const std::string& theirs) {
    static const std::set<std::pair<std::string, std::string>> kAliases = {
        {"movz", "mov"}, {"movn", "mov"}, {"orr", "mov"}, {".inst", "udf"}, {".inst", "<unknown>"}};
    return ours == theirs || kAliases.count({ours, theirs}) > 0;
}

TEST(DisassembleArm64, SevenZipAgainstLlvmObjdumpAndPefile) {
    const npm::Fetched program = npm::Fetch(npm::k7zaArm64);
    if (program.unreachable) GTEST_SKIP() << "the npm registry is not reachable: " << program.problem;
    ASSERT_TRUE(program.path) << program.problem;
    std::ofstream(TempDir() + "/disassemble_arm64.py") << kArm64Script;
    const CommandResult readings =
        RunCommand("/usr/bin/python3 '" + TempDir() + "/disassemble_arm64.py' '" + *program.path + "' 2>&1");
    ASSERT_EQ(readings.status, 0) << readings.output;
    std::map<uint64_t, std::string> imports;  // slot VA -> name
    std::map<uint64_t, std::string> theirs;   // VA -> mnemonic
    for (const std::string& line : Lines(readings.output)) {
        const size_t blank = line.find(' ', 2);
        if (line.rfind("N ", 0) == 0) imports[std::stoull(line.substr(2, blank - 2))] = line.substr(blank + 1);
        if (line.rfind("I ", 0) == 0) theirs[std::stoull(line.substr(2, blank - 2))] = line.substr(blank + 1);
    }
    ASSERT_GT(theirs.size(), 100000u);

    OpenOnShared(*program.path);
    const HttpResponse r = Call("Disassemble", {"rva", "0x1000", "400000", "bytes"});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    cJSON* reply = cJSON_Parse(r.body.c_str());
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(FindPath(reply, "result.disassemble_result.disassemble_config.mode")->valuestring, "ARM64");
    const cJSON* list = FindPath(reply, "result.disassemble_result.instructions");
    ASSERT_TRUE(cJSON_IsArray(list));
    int count = 0, import_loads = 0, mismatches = 0;
    for (const cJSON* insn = list->child; insn; insn = insn->next, ++count) {
        const auto va = static_cast<uint64_t>(FindPath(insn, "va_dec")->valuedouble);
        const std::string mnemonic = FindPath(insn, "mnemonic")->valuestring;
        // llvm-objdump shows a run of zero words as "...".
        if (!theirs.count(va)) {
            ASSERT_EQ(mnemonic + " " + FindPath(insn, "operands")->valuestring, ".inst 0x00000000") << "at " << va;
            continue;
        }
        if (!SameArm64Mnemonic(mnemonic, theirs[va]) && ++mismatches <= 5)
            ADD_FAILURE() << "at " << va << ": " << mnemonic << " here, " << theirs[va] << " in llvm-objdump";
        const cJSON* kind = FindPath(insn, "target.kind");
        if (!kind || std::string(kind->valuestring) != "import") continue;
        const auto slot = static_cast<uint64_t>(FindPath(insn, "target.va_dec")->valuedouble);
        ASSERT_TRUE(imports.count(slot)) << "no import at slot " << slot;
        EXPECT_EQ(FindPath(insn, "target.name")->valuestring, imports[slot]) << "slot " << slot;
        ++import_loads;
    }
    EXPECT_EQ(count, 100000);  // the instruction bound, well inside .text
    EXPECT_GT(import_loads, 100);
    cJSON_Delete(reply);
}

}  // namespace

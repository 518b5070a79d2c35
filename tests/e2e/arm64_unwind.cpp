// The real ARM64 program 7za.exe (7zip-bin on the npm registry): every
// ExceptionTable record (function start, length and unwind form, packed or
// .xdata) compared with the independent reading of `llvm-readobj --unwind`.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/npm_corpus.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// Reads `llvm-readobj --unwind` from stdin; prints one line per function:
// "RVA|length|flag|RegF|RegI|homed|CR|FrameSize" for packed unwind data (flag 1, or 2 for a fragment),
// "RVA|length|0|.xdata RVA|version|X|E|epilog count or index|code bytes" for an .xdata record.
constexpr char kReadobjScript[] = R"PY(
import re, sys
base = int(sys.argv[1], 16)
blocks = sys.stdin.read().split("RuntimeFunction {")[1:]
def yes(value):
    return "1" if value == "Yes" else "0"
for block in blocks:
    fields = {}
    for key, value in re.findall(r"^\s*(\w+): (.*)$", block, re.M):
        fields.setdefault(key, value.strip())
    start = int(re.search(r"0x([0-9A-Fa-f]+)\)?$", fields["Function"]).group(1), 16) - base
    if "Fragment" in fields:
        print("%d|%s|%s|%s|%s|%s|%s|%s" % (start, fields["FunctionLength"], "2" if fields["Fragment"] == "Yes" else "1",
              fields["RegF"], fields["RegI"], yes(fields["HomedParameters"]), fields["CR"], fields["FrameSize"]))
    else:
        xdata = int(re.search(r"0x([0-9A-Fa-f]+)", fields["ExceptionRecord"]).group(1), 16) - base
        epilog = fields["EpilogueOffset"] if fields["EpiloguePacked"] == "Yes" else fields["EpilogueScopes"]
        print("%d|%s|0|%d|%s|%s|%s|%s|%s" % (start, fields["FunctionLength"], xdata, fields["Version"],
              yes(fields["ExceptionData"]), yes(fields["EpiloguePacked"]), epilog, fields["ByteCodeLength"]))
)PY";

// Turns a member into the text form the script prints. Booleans become 1 or 0, and an absent
// member or one of another type becomes a marker naming its key, so the mismatch tells which field
// was at fault.
std::string Member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (cJSON_IsBool(item)) return cJSON_IsTrue(item) ? "1" : "0";
    // cJSON keeps numbers as doubles; the cast gives plain decimal digits without a fraction, as
    // the script prints them.
    if (cJSON_IsNumber(item)) return std::to_string(static_cast<uint64_t>(item->valuedouble));
    return "<missing " + std::string(key) + ">";
}

TEST(Arm64Unwind, SevenZipRecordsMatchLlvmReadobj) {
    const npm::Fetched program = npm::Fetch(npm::k7zaArm64);
    // An unreachable registry skips the test, while another problem with the download fails it in
    // the next check.
    if (program.unreachable) GTEST_SKIP() << "the npm registry is not reachable: " << program.problem;
    ASSERT_TRUE(program.path) << program.problem;
    const std::string path = *program.path;

    std::ofstream(TempDir() + "/readobj_unwind.py") << kReadobjScript;
    // llvm-readobj prints function addresses with the image base included, and the server reports
    // RVAs. The script needs the base to subtract it.
    const CommandResult headers = RunCommand("llvm-readobj --file-headers '" + path + "' | grep -m1 ImageBase");
    ASSERT_EQ(headers.status, 0) << "llvm-readobj (Debian's llvm) is needed";
    // Drops the 0x prefix; the script parses the argument as base 16 itself.
    const std::string base = headers.output.substr(headers.output.find("0x") + 2);
    const CommandResult readobj = RunCommand("llvm-readobj --unwind '" + path + "' | /usr/bin/python3 " + TempDir() +
                                             "/readobj_unwind.py " + base);
    ASSERT_EQ(readobj.status, 0) << readobj.output;
    const std::vector<std::string> theirs = Lines(readobj.output);
    // A floor for the reference side. If the script matched nothing, two empty lists would
    // otherwise compare as equal.
    ASSERT_GT(theirs.size(), 1000u);

    OpenOnShared(path);
    cJSON* reply = cJSON_Parse(Call("ExceptionTable").body.c_str());
    ASSERT_NE(reply, nullptr);
    // Each line is built in the same field order as the script's two print formats, so a change in
    // one has to be made in the other.
    std::vector<std::string> ours;
    const cJSON* function = nullptr;
    cJSON_ArrayForEach(function, FindPath(cJSON_GetObjectItemCaseSensitive(reply, "result"),
                                          "exception_info.runtime_functions")) {
        std::string line = Member(function, "begin_address_rva_dec") + "|" + Member(function, "function_length_dec") +
                           "|" + Member(function, "unwind_flag") + "|";
        // Flag 0 means the record points to .xdata; other values mean the unwind data is packed
        // into the table entry itself, which has other fields.
        if (Member(function, "unwind_flag") == "0") {
            const cJSON* words = cJSON_GetObjectItemCaseSensitive(function, "code_words");
            // For a single epilog the count field holds the index of its first unwind code, which
            // the script takes from EpilogueOffset. Code words have 4 bytes and the script prints
            // bytes, so 3 words appear as 12.
            line += Member(function, "unwind_info_rva_dec") + "|" + Member(function, "unwind_version") + "|" +
                    Member(function, "exception_data") + "|" + Member(function, "single_epilog") + "|" +
                    Member(function, "epilog_count") + "|" +
                    (cJSON_IsNumber(words) ? std::to_string(4 * static_cast<uint64_t>(words->valuedouble)) : "<missing>");
        } else {
            line += Member(function, "reg_f") + "|" + Member(function, "reg_i") + "|" +
                    Member(function, "homes_parameters") + "|" + Member(function, "cr") + "|" +
                    Member(function, "frame_size_dec");
        }
        ours.push_back(line);
    }
    cJSON_Delete(reply);
    // Not fatal, so that with differing counts the loop below still shows the first record that
    // differs.
    EXPECT_EQ(ours.size(), theirs.size());
    // Stops at the end of the shorter list, and the assertion stops at the first difference: one
    // shifted record would otherwise make thousands of failures. The number printed counts from 1.
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        ASSERT_EQ(ours[i], theirs[i]) << "function " << i + 1;
}

}  // namespace

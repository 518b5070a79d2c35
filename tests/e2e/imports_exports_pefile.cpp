// ImportAll and Export over a DLL and an EXE built with mingw-w64, compared
// with an independent reading by python3-pefile.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/command.h"
#include "support/mingw_programs.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// Independent reading: one line per export slot in use and per import.
constexpr const char* kPefileScript = R"(import sys, pefile
pe = pefile.PE(sys.argv[2])
if sys.argv[1] == 'exports':
    for s in pe.DIRECTORY_ENTRY_EXPORT.symbols:
        name = s.name.decode() if s.name else 'None'
        target = s.forwarder.decode() if s.forwarder else 'nothing'
        print('%d|%s|%d|%s' % (s.ordinal, name, s.address, target))
else:
    for d in pe.DIRECTORY_ENTRY_IMPORT:
        for i in d.imports:
            info = i.name.decode() if i.name else str(i.ordinal)
            print('%s|%s|%d' % (d.dll.decode(), info, i.hint or 0))
)";

// The temporary stream is destroyed at the end of its statement, which flushes and closes the
// file, so the returned path can go straight to a compiler or to python. An existing file of that
// name is replaced.
std::string Write(const std::string& name, const std::string& text) {
    const std::string path = TempDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// The item is dereferenced unchecked, so the key must be present and hold a string; Number
// likewise needs a number.
std::string Text(const cJSON* object, const char* key) { return cJSON_GetObjectItem(object, key)->valuestring; }
// cJSON keeps numbers as double. The cast makes to_string write "0" and not "0.000000", the form
// in which the script's %d prints it.
std::string Number(const cJSON* object, const char* key) {
    return std::to_string(static_cast<uint64_t>(cJSON_GetObjectItem(object, key)->valuedouble));
}

class BuiltWithMingw : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string dir = TempDir();
        Write("fixture.c", mingw::kFixtureDllSource);
        Write("fixture.def", mingw::kFixtureDef);
        Write("user.c", mingw::kUserSource);
        Write("read_pe.py", kPefileScript);
        // The order matters: user.exe links with -lfixture, so dlltool must have written
        // libfixture.a first, and -D sets the DLL name that user.exe will import. The last step
        // only probes for pefile. With && one failing step makes the whole command fail, and both
        // tests are then skipped.
        const std::string build = "cd " + dir +
                                  " && x86_64-w64-mingw32-gcc -shared -o fixture.dll fixture.c fixture.def"
                                  " && x86_64-w64-mingw32-dlltool -d fixture.def -l libfixture.a -D fixture.dll"
                                  " && x86_64-w64-mingw32-gcc -o user.exe user.c -L. -lfixture"
                                  " && /usr/bin/python3 -c 'import pefile' 2>/dev/null";
        ready_ = std::system(build.c_str()) == 0;
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "mingw-w64 or python3-pefile is not available";
    }
    // `what` picks the script's branch: "exports", or anything else for imports. The exit status
    // is dropped here, so callers check the number of lines before they compare.
    static std::vector<std::string> Pefile(const std::string& what, const std::string& file) {
        return Lines(RunCommand("/usr/bin/python3 " + TempDir() + "/read_pe.py " + what + " " + TempDir() + "/" + file).output);
    }
    static bool ready_;
};
bool BuiltWithMingw::ready_ = false;

TEST_F(BuiltWithMingw, ExportSlotsInUseMatchPefile) {
    OpenOnShared(TempDir() + "/fixture.dll");
    cJSON* body = cJSON_Parse(Call("Export").body.c_str());
    std::vector<std::string> ours;
    const cJSON* slot = nullptr;
    cJSON_ArrayForEach(slot, cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(body, "result"), "export_info"),
                                                 "export_functions")) {
        // Gaps between ordinals leave slots with RVA 0, which the script's list of slots in use
        // does not have.
        if (cJSON_GetObjectItem(slot, "function_rva_dec")->valuedouble == 0) continue;
        // Field order and separators must equal the script's print. An export without a name has
        // to read "None" and one without a forwarder "nothing", as the script writes them.
        ours.push_back(Number(slot, "export_ordinal") + "|" + Text(slot, "function_name") + "|" +
                       Number(slot, "function_rva_dec") + "|" + Text(slot, "forward_target"));
    }
    cJSON_Delete(body);
    const std::vector<std::string> theirs = Pefile("exports", "fixture.dll");
    // A fixed count keeps two empty lists from passing as equal; the comparison after it also
    // checks the order.
    ASSERT_EQ(theirs.size(), 4u);
    EXPECT_EQ(ours, theirs);
}

TEST_F(BuiltWithMingw, ImportedFunctionsMatchPefile) {
    OpenOnShared(TempDir() + "/user.exe");
    cJSON* body = cJSON_Parse(Call("ImportAll").body.c_str());
    std::vector<std::string> ours;
    const cJSON* module = nullptr;
    cJSON_ArrayForEach(module, cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(body, "result"),
                                                                       "import_all_info"),
                                                   "import_modules")) {
        const cJSON* function = nullptr;
        cJSON_ArrayForEach(function, cJSON_GetObjectItem(module, "import_functions")) {
            // For an import by ordinal the script prints the ordinal in decimal in place of the
            // name, and 0 for the hint.
            ours.push_back(Text(module, "dll_name") + "|" + Text(function, "function_info") + "|" +
                           Number(function, "hint_value"));
        }
    }
    cJSON_Delete(body);
    const std::vector<std::string> theirs = Pefile("imports", "user.exe");
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
    // An import by ordinal has no hint/name entry, hence hint 0. This line proves that the program
    // really covers that path and not just imports by name.
    EXPECT_NE(std::find(ours.begin(), ours.end(), "fixture.dll|40001|0"), ours.end());
}

}  // namespace

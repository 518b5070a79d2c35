// ResourceData: a windres file holding a PE and a ZIP as RCDATA (detected as
// executable and archive), SHA-256 and size of every leaf against
// python3-pefile's reading of the same data, data outside the file, and the
// selection of one resource with a stretch of its bytes.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Sends the request while being constructed, so the file must be open before. The object owns the
// parsed tree: pointers from At() are valid only while it lives, and a copy would free the same
// tree twice.
struct Reply {
    cJSON* json = nullptr;
    explicit Reply(const std::vector<std::string>& params = {})
        : json(cJSON_Parse(Call("ResourceData", params).body.c_str())) {}
    ~Reply() { cJSON_Delete(json); }
    // Gives null when the path does not exist, which tests use to show that an element is absent.
    const cJSON* At(const std::string& path) const { return FindPath(json, "result." + path); }
    // A missing or non-string item becomes a marker with its path, so a comparison fails with a
    // readable message instead of reading through null.
    std::string Text(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsString(item) ? item->valuestring : "<missing " + path + ">";
    }
};

// The string table adds a leaf of another type, which comes before the RCDATA ones in tree order.
constexpr const char* kScript = "10 RCDATA \"inner.dll\"\n11 RCDATA \"payload.zip\"\n"
                                "12 RCDATA { \"plain text\" }\nSTRINGTABLE { 1, \"text\" }\n";

// Built on first use and then shared by the tests. A failed build is remembered too, as an empty
// path, so callers must check for that before opening it.
const std::string& Dropper() {
    static const std::string path = [] {
        const std::string dir = TempDir();
        std::ofstream(dir + "/data.rc") << kScript;
        std::ofstream(dir + "/data.c") << "int value;\n";
        // The order matters: windres reads inner.dll and payload.zip while compiling the script,
        // so both must exist by then, and the last link needs its object file. The && chain stops
        // at the first failure.
        const CommandResult built = RunCommand(
            "cd '" + dir + "' && x86_64-w64-mingw32-gcc -shared -o inner.dll data.c && "
            "/usr/bin/python3 -c 'import zipfile; zipfile.ZipFile(\"payload.zip\", \"w\").writestr(\"a.txt\", \"a\")' && "
            "x86_64-w64-mingw32-windres data.rc -O coff -o data_res.o && "
            "x86_64-w64-mingw32-gcc -shared -o dropper.dll data.c data_res.o 2>&1");
        return built.status == 0 ? dir + "/dropper.dll" : std::string();
    }();
    return path;
}

// "<size>\t<sha256>" of every leaf in tree order, read by python3-pefile.
constexpr const char* kPefileScript = R"PY(
import sys, hashlib, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    for name in kind.directory.entries:
        for lang in name.directory.entries:
            data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
            print("%d\t%s" % (lang.data.struct.Size, hashlib.sha256(data).hexdigest()))
)PY";

TEST(ResourceData, DetectsTheHiddenProgramAndArchiveAndAgreesWithPefile) {
    ASSERT_FALSE(Dropper().empty()) << "building the fixture failed (install-deps.sh installs the tools)";
    OpenOnShared(Dropper());
    const Reply r;
    ASSERT_EQ(r.Text("message"), "Resource data read successfully");
    // Tree order: RT_STRING (6) first, then RT_RCDATA (10) IDs 10, 11, 12.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Unknown", "unknown"}, {"PE/MZ executable", "executable"}, {"ZIP archive", "archive"},
        {"Unknown", "unknown"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string p = "resource_data_info.resources." + std::to_string(i) + ".";
        EXPECT_EQ(r.Text(p + "detected_type"), expected[i].first) << i;
        EXPECT_EQ(r.Text(p + "detected_category"), expected[i].second) << i;
    }
    // 4d5a is "MZ", the start of the embedded DLL; resource 1 is the RCDATA with ID 10.
    EXPECT_EQ(r.Text("resource_data_info.resources.1.head_hex").substr(0, 4), "4d5a");

    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python runs it.
    std::ofstream(TempDir() + "/resource_data.py") << kPefileScript;
    const CommandResult pefile = RunCommand("/usr/bin/python3 '" + TempDir() + "/resource_data.py' '" + Dropper() + "' 2>&1");
    ASSERT_EQ(pefile.status, 0) << pefile.output;
    const std::vector<std::string> lines = Lines(pefile.output);
    size_t i = 0;
    for (const std::string& line : lines) {
        // Blank lines are skipped without advancing `i`, which keeps lines and resources paired.
        if (line.empty()) continue;
        const std::string p = "resource_data_info.resources." + std::to_string(i++) + ".";
        const cJSON* size = r.At(p + "data_size_dec");
        // A missing size becomes -1, which no line from pefile can match.
        EXPECT_EQ(std::to_string(size ? size->valueint : -1) + "\t" + r.Text(p + "sha256"), line) << p;
    }
    // Without this the loop would pass with too few lines, or none.
    EXPECT_EQ(i, 4u);
}

TEST(ResourceData, DataOutsideTheFileIsSaid) {
    PeBuilder pe;
    pe.AddSection(".rsrc", 0x2000, 0x200, 0x400, 0x200, 0x40000040);
    ResourceLayout res;
    res.Directory(0x00, {IdToDir(10, 0x18)});
    res.Directory(0x18, {IdToDir(1, 0x30)});
    res.Directory(0x30, {IdToData(0, 0x48)});
    // RVA 0x2100 maps to file offset 0x500, so the data starts inside the file, but its 0x1000
    // bytes would run to 0x1500.
    res.Data(0x48, 0x2100, 0x1000, 0);  // the file ends at 0x600
    pe.PutAtRva(0x2000, res.bytes());
    pe.SetDirectory(2, 0x2000, 0x58);
    OpenOnShared(WriteTempFile(pe.Build()));
    const Reply r;
    // cJSON_IsFalse is also false for null, so a missing field fails here as well.
    EXPECT_EQ(cJSON_IsFalse(r.At("resource_data_info.resources.0.inside_file")), true);
    EXPECT_EQ(r.Text("resource_data_info.resources.0.warning"), "Resource data lies outside the file");
}

TEST(ResourceData, SelectionAndStretchOfBytes) {
    ASSERT_FALSE(Dropper().empty()) << "building the fixture failed (install-deps.sh installs the tools)";
    OpenOnShared(Dropper());
    // The parameters are type, ID, language, start and length. Numbers may be hex, so 0xb selects
    // ID 11, and * matches any value. The four bytes expected are the signature that starts a ZIP
    // entry.
    const Reply zip({"10", "0xb", "*", "0", "4"});
    EXPECT_EQ(zip.At("resource_data_info.resource_count")->valueint, 1);
    EXPECT_EQ(zip.Text("resource_data_info.resources.0.detected_type"), "ZIP archive");
    EXPECT_EQ(zip.Text("resource_data_info.resources.0.stretch_hex"), "504b0304");
    // A stretch starting at 0 begins at the resource's own file offset.
    EXPECT_EQ(zip.At("resource_data_info.resources.0.stretch_foa_dec")->valuedouble,
              zip.At("resource_data_info.resources.0.data_foa_dec")->valuedouble);

    // Every RCDATA leaf, the stretch cut at each resource's end.
    const Reply tails({"10", "*", "1033", "10", "65536"});
    EXPECT_EQ(tails.At("resource_data_info.resource_count")->valueint, 3);
    const cJSON* size = tails.At("resource_data_info.resources.2.data_size_dec");
    // Starting at byte 10, what is left is the size minus 10. The size comes from the same reply,
    // so the test does not fix it.
    EXPECT_EQ(tails.At("resource_data_info.resources.2.stretch_length_dec")->valueint, size->valueint - 10);
    EXPECT_EQ(tails.Text("resource_data_info.resources.2.stretch_warning"),
              "The stretch runs past the resource's end; cut there");

    // A selection without a match is no error: the reply has its own message and an empty list.
    const Reply none({"10", "99", "*"});
    EXPECT_EQ(none.Text("message"), "No resource matches the selection");
    EXPECT_EQ(none.At("resource_data_info.resources.0"), nullptr);

    // Refused are one or four parameters, an empty language, a length of 0 or above 65536 and a
    // negative start.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"10"}, {"10", "11", ""}, {"10", "11", "*", "0", "0"}, {"10", "11", "*", "0", "65537"},
             {"10", "11", "*", "-1", "4"}, {"10", "11", "*", "0"}})
        EXPECT_EQ(Call("ResourceData", bad).body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}")
            << bad.size();
}

}  // namespace

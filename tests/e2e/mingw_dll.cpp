// Resource and FixRelocPage over a DLL built by the mingw-w64 toolchain with a
// resource script, compared with an independent reading by python3-pefile;
// and the relocation reports over a stripped mingw DLL whose relocation table
// ends exactly at the end of the file (issue 14).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/mingw_programs.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// One line per resource data entry ("type/name/language rva size code_page")
// and per relocation entry ("reloc page type target stored").
constexpr const char* kReader = R"(import sys, pefile
pe = pefile.PE(sys.argv[1])
def walk(d, path):
    for e in d.entries:
        key = str(e.name) if e.name is not None else str(e.id)
        if hasattr(e, 'directory'):
            walk(e.directory, path + [key])
        else:
            s = e.data.struct
            print('/'.join(path + [key]), f'{s.OffsetToData:#010x}', f'{s.Size:#010x}', f'{s.CodePage:#010x}')
walk(pe.DIRECTORY_ENTRY_RESOURCE, [])
for b in pe.DIRECTORY_ENTRY_BASERELOC:
    for e in b.entries:
        print('reloc', f'{b.struct.VirtualAddress:#010x}', e.type, f'{e.rva:#010x}', f'{pe.get_qword_at_rva(e.rva):#010x}')
)";

bool Succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Text(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsNumber(item)) return std::to_string(static_cast<uint64_t>(item->valuedouble));
    return "?";
}

void ResourceLines(const cJSON* dir, const std::string& path, std::vector<std::string>& out) {
    const cJSON* entry;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(dir, "entries")) {
        const std::string key = path + (path.empty() ? "" : "/") +
                                (cJSON_HasObjectItem(entry, "entry_name") ? Text(entry, "entry_name")
                                                                          : Text(entry, "entry_id_dec"));
        if (const cJSON* child = cJSON_GetObjectItemCaseSensitive(entry, "child_directory"))
            ResourceLines(child, key, out);
        else
            out.push_back(key + " " + Text(entry, "data_rva_hex") + " " + Text(entry, "data_size_hex") + " " +
                          Text(entry, "code_page_hex"));
    }
}

}  // namespace

TEST(MingwDll, ResourceTreeAndRelocationsMatchAnIndependentReading) {
    if (!Succeeds("command -v x86_64-w64-mingw32-windres") || !Succeeds("command -v x86_64-w64-mingw32-gcc") ||
        !Succeeds("/usr/bin/python3 -c 'import pefile'"))
        GTEST_SKIP() << "mingw-w64 or python3-pefile missing";
    const std::string dir = TempDir();
    std::ofstream(dir + "/fixture.rc") << mingw::kResourceScript;
    std::ofstream(dir + "/fixture.c") << mingw::kResourceDllSource;
    std::ofstream(dir + "/reader.py") << kReader;
    ASSERT_TRUE(Succeeds("x86_64-w64-mingw32-windres " + dir + "/fixture.rc -O coff -o " + dir + "/fixture_res.o"));
    ASSERT_TRUE(Succeeds("x86_64-w64-mingw32-gcc -shared -o " + dir + "/fixture.dll " + dir + "/fixture.c " + dir +
                    "/fixture_res.o"));
    std::vector<std::string> expected = Lines(RunCommand("/usr/bin/python3 " + dir + "/reader.py " + dir + "/fixture.dll").output);
    ASSERT_FALSE(expected.empty());

    OpenOnShared(dir + "/fixture.dll");
    std::vector<std::string> seen;
    HttpResponse r = Call("Resource");
    ASSERT_EQ(r.status, 200) << r.body;
    cJSON* json = cJSON_Parse(r.body.c_str());
    ResourceLines(cJSON_GetObjectItemCaseSensitive(
                      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "result"), "resource_info"),
                      "root_resource_directory"),
                  "", seen);
    cJSON_Delete(json);

    r = Call("FixRelocPage");
    ASSERT_EQ(r.status, 200) << r.body;
    json = cJSON_Parse(r.body.c_str());
    const cJSON* block;
    cJSON_ArrayForEach(block, cJSON_GetObjectItemCaseSensitive(
                                  cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "result"),
                                                                   "fix_reloc_info"),
                                  "reloc_blocks")) {
        const cJSON* entry;
        cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(block, "reloc_entries"))
            seen.push_back("reloc " + Text(block, "block_start_rva_hex") + " " + Text(entry, "entry_type") + " " +
                           Text(entry, "entry_full_rva_hex") + " " + Text(entry, "entry_raw_addr_hex"));
    }
    cJSON_Delete(json);

    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    // The script's three kinds of resource are there.
    for (const char* path : {"16/1/1033 ", "6/1/1033 ", "6/2/1033 ", "MYDATA/BLOB/1033 "})
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& l) { return l.rfind(path, 0) == 0; }))
            << path;
}

namespace {

// `count` relocated pointers in .data: each adds one 2-byte entry to the
// relocation table (blocks are padded to 4 bytes).
std::string PointersSource(int count) {
    std::string source = "static int value = 5;\nint *pointers[] = {";
    for (int i = 0; i < count; ++i) source += i ? ", &value" : "&value";
    return source + "};\n__declspec(dllexport) int get(int i) { return *pointers[i]; }\n";
}

struct RelocPlace {
    uint64_t end = 0;        // file offset just past the relocation directory's bytes
    uint64_t file_size = 0;
    uint32_t size = 0;       // the directory's Size
};

uint32_t U32(const std::string& d, size_t at) {
    return at + 4 <= d.size() ? static_cast<uint32_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8 |
                                                      static_cast<uint8_t>(d[at + 2]) << 16 |
                                                      static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3])) << 24)
                              : 0;
}

// Where the relocation directory of a PE32+ file ends in the file.
RelocPlace FindRelocations(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RelocPlace place;
    place.file_size = d.size();
    const uint32_t nt = U32(d, 0x3C);
    const uint32_t rva = U32(d, nt + 24 + 112 + 5 * 8);
    place.size = U32(d, nt + 24 + 112 + 5 * 8 + 4);
    const uint32_t sections = U32(d, nt + 4) >> 16;
    const uint32_t table = nt + 24 + (U32(d, nt + 20) & 0xFFFF);
    for (uint32_t i = 0; i < sections; ++i) {
        const size_t s = table + 40 * i;
        const uint32_t va = U32(d, s + 12), raw_size = U32(d, s + 16), raw = U32(d, s + 20);
        if (va <= rva && rva < va + raw_size) place.end = uint64_t{rva} - va + raw + place.size;
    }
    return place;
}

// The blocks and entries of a relocation report, one line each, in the
// format of kRelocReader.
std::vector<std::string> ReportLines(const std::string& body, const char* info_key, const char* blocks_key,
                                     const char* entries_key, const char* stored_key) {
    std::vector<std::string> lines;
    cJSON* json = cJSON_Parse(body.c_str());
    const cJSON* block;
    cJSON_ArrayForEach(block, cJSON_GetObjectItemCaseSensitive(
                                  cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "result"),
                                                                   info_key),
                                  blocks_key)) {
        lines.push_back("block " + Text(block, "block_start_rva_hex") + " " + Text(block, "block_size_dec"));
        const cJSON* entry;
        cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(block, entries_key))
            lines.push_back("reloc " + Text(block, "block_start_rva_hex") + " " + Text(entry, "entry_type") + " " +
                            Text(entry, "entry_full_rva_hex") + " " + Text(entry, (std::string(stored_key) + "_hex").c_str()));
    }
    cJSON_Delete(json);
    return lines;
}

// Independent reading: pefile walks the relocation directory within its Size.
constexpr const char* kRelocReader = R"(import sys, pefile
pe = pefile.PE(sys.argv[1])
for b in pe.DIRECTORY_ENTRY_BASERELOC:
    print('block', f'{b.struct.VirtualAddress:#010x}', b.struct.SizeOfBlock)
    for e in b.entries:
        print('reloc', f'{b.struct.VirtualAddress:#010x}', e.type, f'{e.rva:#010x}', f'{pe.get_qword_at_rva(e.rva):#010x}')
)";

}  // namespace

// About 1 in 128 stripped mingw DLLs has a .reloc whose blocks end exactly at
// the end of the file. Such a DLL is built here by varying the number of
// relocated pointers (each build predicts the count that makes the table a
// multiple of the file alignment), and both relocation reports must agree
// with pefile. The same source built without -s, where other sections follow
// .reloc, must agree too.
TEST(MingwDll, RelocationTableEndingAtTheEndOfTheFileMatchesPefile) {
    if (!Succeeds("command -v x86_64-w64-mingw32-gcc") || !Succeeds("/usr/bin/python3 -c 'import pefile'"))
        GTEST_SKIP() << "mingw-w64 or python3-pefile missing";
    const std::string dir = TempDir();
    std::ofstream(dir + "/relocs.py") << kRelocReader;
    std::string dll;
    int builds = 0;
    for (int count = 1; builds < 300 && count < 4000; ++builds) {
        const std::string source = dir + "/pointers" + std::to_string(count) + ".c";
        std::ofstream(source) << PointersSource(count);
        const std::string out = dir + "/pointers" + std::to_string(count) + ".dll";
        ASSERT_TRUE(Succeeds("x86_64-w64-mingw32-gcc -O1 -s -shared -o " + out + " " + source));
        const RelocPlace place = FindRelocations(out);
        ASSERT_GT(place.size, 0u) << out;
        if (place.end == place.file_size) {
            dll = out;
            break;
        }
        // The table grows by 4 bytes per 2 pointers; aim at the next multiple of 0x200.
        const uint32_t missing = (0x200 - place.size % 0x200) % 0x200;
        count += std::max<int>(1, static_cast<int>(missing / 2));
    }
    ASSERT_FALSE(dll.empty()) << "no DLL with its relocations at the end of the file after " << builds << " builds";
    const std::string unstripped = dll.substr(0, dll.size() - 4) + "_full.dll";
    ASSERT_TRUE(Succeeds("x86_64-w64-mingw32-gcc -O1 -shared -o " + unstripped + " " + dll.substr(0, dll.size() - 4) +
                         ".c"));

    for (const std::string& file : {dll, unstripped}) {
        SCOPED_TRACE(file);
        const std::vector<std::string> expected = Lines(RunCommand("/usr/bin/python3 " + dir + "/relocs.py " + file).output);
        ASSERT_FALSE(expected.empty());
        OpenOnShared(file);
        HttpResponse r = Call("FixRelocPage");
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_EQ(ReportLines(r.body, "fix_reloc_info", "reloc_blocks", "reloc_entries", "entry_raw_addr"), expected);
        r = Call("FixReloc", {"all"});
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_EQ(ReportLines(r.body, "fix_reloc_filtered_info", "matched_reloc_blocks", "reloc_entries_in_block",
                              "entry_raw_va"),
                  expected);
    }
}

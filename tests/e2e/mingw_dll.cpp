// Resource and FixRelocPage over a DLL built by the mingw-w64 toolchain with a
// resource script, compared with an independent reading by python3-pefile.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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

std::vector<std::string> Lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return lines;
    std::string line;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    pclose(pipe);
    return lines;
}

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
    std::vector<std::string> expected = Lines("/usr/bin/python3 " + dir + "/reader.py " + dir + "/fixture.dll");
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

// Real 32-bit programs built with i686-w64-mingw32, and MSVC-built 32-bit
// modules from the npm registry, opened with --pe32:
// headers, imports (with their IAT addresses), exports and base relocations
// compared with independent readings by python3-pefile and
// i686-w64-mingw32-objdump -p.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/mingw_programs.h"
#include "support/npm_corpus.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// One line per value: "imports|DLL|function|hint|IAT VA", "exports|ordinal|name|RVA",
// "sections|name|RVA|virtual size|raw offset|raw size|characteristics", "directories|RVA|size",
// "relocs|RVA|type|stored value" (the value only for HIGHLOW entries).
constexpr const char* kPefileScript = R"(import sys, pefile
pe = pefile.PE(sys.argv[1])
for d in getattr(pe, 'DIRECTORY_ENTRY_IMPORT', []):
    for i in d.imports:
        # pefile names some ordinals from its own tables; the thunk imports by ordinal all the same.
        info = str(i.ordinal) if i.import_by_ordinal else i.name.decode()
        print('imports|%s|%s|%d|%d' % (d.dll.decode(), info, i.hint or 0, i.address))
if hasattr(pe, 'DIRECTORY_ENTRY_EXPORT'):
    for s in pe.DIRECTORY_ENTRY_EXPORT.symbols:
        print('exports|%d|%s|%d' % (s.ordinal, s.name.decode() if s.name else 'None', s.address))
for s in pe.sections:
    print('sections|%s|%d|%d|%d|%d|%d' % (s.Name.rstrip(b'\0').decode(), s.VirtualAddress, s.Misc_VirtualSize,
                                         s.PointerToRawData, s.SizeOfRawData, s.Characteristics))
for d in pe.OPTIONAL_HEADER.DATA_DIRECTORY:
    print('directories|%d|%d' % (d.VirtualAddress, d.Size))
for block in getattr(pe, 'DIRECTORY_ENTRY_BASERELOC', []):
    for e in block.entries:
        stored = pe.get_dword_at_rva(e.rva) if e.type == 3 else 0
        print('relocs|%d|%d|%d' % (e.rva, e.type, stored))
)";

// Function-local static: the build runs once per test process, on the first call, and later calls
// get the same result. A failed build is kept as well, so each test then stops in SetUp with the
// same log.
const mingw::BuildResult& Programs() {
    static const mingw::BuildResult built = [] {
        // The script goes into TempDir() itself, one level above the programs, where Pefile()
        // looks for it. The stream is a temporary that closes at the end of its statement, so the
        // script is complete on disk before python3 reads it.
        std::filesystem::create_directories(TempDir() + "/pe32");
        std::ofstream(TempDir() + "/read_pe32.py") << kPefileScript;
        return mingw::BuildAll32(TempDir() + "/pe32");
    }();
    return built;
}

// One server started with --pe32 serves every test here. The requests after "Open" name no file,
// so answers depend on the last file opened, and SetUp has to open its own file before each test.
ServerProcess& Pe32Server() {
    static ServerProcess server({"--pe32"});
    return server;
}

// The reply's "result" member, parsed; owned by the caller.
struct Result {
    // The whole reply tree; the destructor frees it, so pointers from At() are valid only while
    // this Result lives. It is null when the body is not JSON, which both cJSON_Delete and the
    // lookup in At() accept. The HTTP status is not looked at here.
    cJSON* json;
    explicit Result(const std::string& interface, const std::vector<std::string>& params = {})
        : json(cJSON_Parse(Pe32Server().Call(interface, params).body.c_str())) {}
    ~Result() { cJSON_Delete(json); }
    // A copy would free the same tree a second time.
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    // Walks a dotted path of object keys, starting inside "result": "section_info.sections" looks
    // up section_info, then sections in it. The first absent key gives null, and
    // cJSON_ArrayForEach over null runs zero times, so a missing list ends up as an empty vector
    // in the tests.
    const cJSON* At(const std::string& path) const {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, "result");
        std::istringstream parts(path);
        std::string part;
        while (item && std::getline(parts, part, '.')) item = cJSON_GetObjectItemCaseSensitive(item, part.c_str());
        return item;
    }
};

// An absent or non-string member becomes "<missing>", so it shows up as a readable mismatch in the
// compared lines instead of a null dereference.
std::string Text(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "<missing>";
}
// cJSON keeps numbers as double. Going through uint64_t gives plain decimal digits, "4194304"
// rather than "4194304.000000", as the script's %d prints them; 32-bit values survive this
// exactly.
std::string Number(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? std::to_string(static_cast<uint64_t>(item->valuedouble)) : "<missing>";
}

// The lines of the pefile reading that start with `kind|`, without it.
std::vector<std::string> Pefile(const std::string& path, const std::string& kind) {
    std::vector<std::string> picked;
    // The script prints all kinds on each run, so one kind is picked out here with the order kept.
    // With kind "sections", "sections|.text|4096|..." becomes ".text|4096|...": the extra 1 drops
    // the bar.
    for (const std::string& line : Lines(RunCommand("/usr/bin/python3 " + TempDir() + "/read_pe32.py " + path).output))
        if (line.rfind(kind + "|", 0) == 0) picked.push_back(line.substr(kind.size() + 1));
    return picked;
}

// objdump -p's value of a header field ("ImageBase\t\t00400000"), as a number.
uint64_t ObjdumpField(const std::string& dump, const std::string& field) {
    std::istringstream lines(dump);
    std::string line;
    // The tab after the name keeps a longer field name with the same start from matching. The
    // digits follow the last tab, however many there are, and are hexadecimal without a prefix:
    // "00400000" gives 4194304.
    while (std::getline(lines, line))
        if (line.rfind(field + "\t", 0) == 0) return std::stoull(line.substr(line.find_last_of('\t') + 1), nullptr, 16);
    // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded and
    // the caller goes on with 0.
    ADD_FAILURE() << "objdump -p shows no " << field;
    return 0;
}

// A test parameter: a program built here (by file name) or an npm module (by its label).
class Pe32Programs : public ::testing::TestWithParam<std::string> {
protected:
    // A failed ASSERT or a skip in SetUp keeps the test body from running, so the bodies can rely
    // on path_ being open in the server. The local build is required even for npm modules, since
    // Programs() also writes the pefile script.
    void SetUp() override {
        ASSERT_TRUE(Programs().ok) << "building the i686 mingw-w64 programs failed (install-deps.sh installs the "
                                      "tools):\n"
                                   << Programs().log;
        // Taken as a locally built program first; a matching npm label replaces the path below.
        path_ = TempDir() + "/pe32/" + GetParam();
        for (const npm::CorpusFile& file : npm::kIa32Modules) {
            if (GetParam() != file.label) continue;
            const npm::Fetched module = npm::Fetch(file);
            // Tested before the assertion, so that a missing network skips the test while any
            // other fetch problem fails it.
            if (module.unreachable) GTEST_SKIP() << "the npm registry is not reachable: " << module.problem;
            ASSERT_TRUE(module.path) << module.problem;
            path_ = *module.path;
        }
        const HttpResponse opened = Pe32Server().Call("Open", {path_});
        ASSERT_EQ(opened.status, 200) << opened.body;
    }
    // The file read by both the server and the outside tool, so the two sides describe the same
    // bytes.
    std::string path_;
};

TEST_P(Pe32Programs, HeadersMatchObjdump) {
    const std::string dump = RunCommand("i686-w64-mingw32-objdump -p '" + path_ + "'").output;
    // The closing parenthesis matters: a 64-bit image is reported as "(PE32+)". This also stops
    // the test early when objdump gave no usable output.
    ASSERT_NE(dump.find("(PE32)"), std::string::npos) << dump.substr(0, 400);
    const Result nt("NtHead");
    const cJSON* optional = nt.At("nt_head_info.image_optional_header");
    EXPECT_EQ(Number(optional, "image_base_dec"), std::to_string(ObjdumpField(dump, "ImageBase")));
    EXPECT_EQ(Number(optional, "base_of_code_dec"), std::to_string(ObjdumpField(dump, "BaseOfCode")));
    // BaseOfData exists only in the 32-bit optional header; PE32+ uses that space for the wider
    // ImageBase.
    EXPECT_EQ(Number(optional, "base_of_data_dec"), std::to_string(ObjdumpField(dump, "BaseOfData")));
    EXPECT_EQ(Number(optional, "entry_point_rva_dec"), std::to_string(ObjdumpField(dump, "AddressOfEntryPoint")));
    EXPECT_EQ(Number(optional, "size_of_image_dec"), std::to_string(ObjdumpField(dump, "SizeOfImage")));
    EXPECT_EQ(Number(optional, "check_sum_dec"), std::to_string(ObjdumpField(dump, "CheckSum")));
    EXPECT_EQ(Number(optional, "number_of_rva_and_sizes_dec"), std::to_string(ObjdumpField(dump, "NumberOfRvaAndSizes")));
    const cJSON* stack_heap = cJSON_GetObjectItemCaseSensitive(optional, "stack_heap_info");
    EXPECT_EQ(Number(stack_heap, "stack_reserve_size_dec"), std::to_string(ObjdumpField(dump, "SizeOfStackReserve")));
    EXPECT_EQ(Number(stack_heap, "heap_commit_size_dec"), std::to_string(ObjdumpField(dump, "SizeOfHeapCommit")));
    // Only the reported decoder mode is compared, not the instructions.
    const Result code("DisassembleCode", {"1024", "16"});
    EXPECT_EQ(Text(code.At("disasm_result.disasm_config"), "capstone_info"),
              "Capstone engine, architecture x86, 32-bit mode (CS_ARCH_X86, CS_MODE_32)");
}

TEST_P(Pe32Programs, ImportsAndTheirIatAddressesMatchPefile) {
    const Result all("ImportAll");
    std::vector<std::string> ours;
    const cJSON* module = nullptr;
    cJSON_ArrayForEach(module, all.At("import_all_info.import_modules")) {
        const cJSON* function = nullptr;
        cJSON_ArrayForEach(function, cJSON_GetObjectItemCaseSensitive(module, "import_functions")) {
            // Same columns as the script's imports lines, with the DLL name repeated for each
            // function. An import by ordinal has to report hint 0, because the script prints 0
            // where pefile has no hint.
            ours.push_back(Text(module, "dll_name") + "|" + Text(function, "function_info") + "|" +
                           Number(function, "hint_value") + "|" + Number(function, "iat_va_dec"));
        }
    }
    const std::vector<std::string> theirs = Pefile(path_, "imports");
    // Two empty lists would compare equal, so a reading that produced nothing must fail here.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
}

TEST_P(Pe32Programs, RelocationsAndTheirStoredValuesMatchPefile) {
    const Result reloc("FixReloc", {"all"});
    std::vector<std::string> ours;
    const cJSON* block = nullptr;
    cJSON_ArrayForEach(block, reloc.At("fix_reloc_filtered_info.matched_reloc_blocks")) {
        const cJSON* entry = nullptr;
        cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(block, "reloc_entries_in_block")) {
            // Type 3 is HIGHLOW, the 32-bit fix-up. Other types, such as the type 0 padding
            // entries, get "0" on both sides but still have to be listed.
            const bool highlow = Number(entry, "entry_type") == "3";
            ours.push_back(Number(entry, "entry_full_rva_dec") + "|" + Number(entry, "entry_type") + "|" +
                           (highlow ? Number(entry, "entry_raw_va_dec") : "0"));
            // pefile gives no relocated value, so it is derived from the stored one: 4198400
            // (0x401000) must become 4263936 (0x411000).
            if (highlow)  // the 32-bit fix-up for the simulated base 0x10000 higher
                EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(entry, "relocated_va_dec")->valuedouble,
                          static_cast<double>(static_cast<uint32_t>(
                              cJSON_GetObjectItemCaseSensitive(entry, "entry_raw_va_dec")->valuedouble + 0x10000)));
        }
    }
    EXPECT_EQ(ours, Pefile(path_, "relocs"));
}

TEST_P(Pe32Programs, SectionsAndDataDirectoriesMatchPefile) {
    const Result sections("Section");
    std::vector<std::string> ours;
    const cJSON* section = nullptr;
    cJSON_ArrayForEach(section, sections.At("section_info.sections")) {
        ours.push_back(Text(section, "section_name") + "|" + Number(section, "virtual_address_rva_dec") + "|" +
                       Number(section, "virtual_size_dec") + "|" + Number(section, "raw_data_offset_foa_dec") + "|" +
                       Number(section, "raw_data_size_dec") + "|" + Number(section, "characteristics_dec"));
    }
    EXPECT_EQ(ours, Pefile(path_, "sections"));
    const Result directories("OptionalDataDirectory");
    // The vector is reused, and section lines left in it would come before the directory lines.
    ours.clear();
    const cJSON* directory = nullptr;
    cJSON_ArrayForEach(directory, directories.At("optional_data_directory_info.data_directories")) {
        // The lines carry no slot name, so position alone identifies a directory; unused slots
        // must appear too, as "0|0".
        ours.push_back(Number(directory, "virtual_address_rva_dec") + "|" + Number(directory, "size_dec"));
    }
    EXPECT_EQ(ours, Pefile(path_, "directories"));
}

TEST_P(Pe32Programs, ExportsMatchPefile) {
    const Result exports("Export");
    std::vector<std::string> ours;
    const cJSON* slot = nullptr;
    cJSON_ArrayForEach(slot, exports.At("export_info.export_functions")) {
        // Gaps in the ordinal range are slots with RVA 0 that export nothing. With base 1 and
        // exports 1 and 3, the table has three slots and the one for ordinal 2 is passed over.
        if (cJSON_GetObjectItemCaseSensitive(slot, "function_rva_dec")->valuedouble == 0) continue;
        // The script prints None for an export without a name, so the reply must carry that same
        // text to match.
        ours.push_back(Number(slot, "export_ordinal") + "|" + Text(slot, "function_name") + "|" +
                       Number(slot, "function_rva_dec"));
    }
    EXPECT_EQ(ours, Pefile(path_, "exports"));
}

INSTANTIATE_TEST_SUITE_P(I686Programs, Pe32Programs,
                         ::testing::Values("hello32.exe", "fixture32.dll", "user32.exe", "tls32.exe",
                                           "sockets32.exe", "loadcfg32.exe"),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so "hello32.exe" becomes "hello32_exe".
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// These values are labels that SetUp looks up in npm::kIa32Modules. With no name function, gtest
// numbers the tests 0 to 2.
INSTANTIATE_TEST_SUITE_P(MsvcModules32, Pe32Programs,
                         ::testing::Values(npm::kBufferUtilIa32.label, npm::kUtf8ValidateIa32.label,
                                           npm::k7zaIa32.label));

}  // namespace

// The seven triage reports over every program the tests build with mingw-w64,
// checked value by value against an independent reading by python3-pefile.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/command.h"
#include "support/mingw_programs.h"
#include "support/npm_corpus.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// Prints "<interface>\t<path in the reply>\t<JSON value>" lines for one file.
// Paths are dotted keys below "result"; numbers select array elements.
constexpr char kPefileScript[] = R"PY(
import hashlib, json, re, struct, sys
import pefile

pe = pefile.PE(sys.argv[1])
data = pe.__data__
base = pe.OPTIONAL_HEADER.ImageBase
pe32 = pe.OPTIONAL_HEADER.Magic == 0x10B
pointer_size = 4 if pe32 else 8

def put(key, value):
    print(report + "\t" + key + "\t" + json.dumps(value))

def hexdec(key, value):
    put(key + "_hex", "0x%08x" % value)
    put(key + "_dec", value)

def name(section):
    return section.Name.rstrip(b"\0").decode()

report, p = "Hashes", "hashes_info."
put(p + "file_md5", hashlib.md5(data).hexdigest())
put(p + "file_sha1", hashlib.sha1(data).hexdigest())
put(p + "file_sha256", hashlib.sha256(data).hexdigest())
put(p + "imphash", pe.get_imphash())
put(p + "exphash", pe.get_exphash())
put(p + "rich_header_hash", pe.get_rich_header_hash())
hexdec(p + "checksum_stored", pe.OPTIONAL_HEADER.CheckSum)
hexdec(p + "checksum_computed", pe.generate_checksum())
put(p + "checksum_matches", pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum())
start = pe.get_overlay_data_start_offset()
if start is None:
    put(p + "overlay.reason", "No overlay (the file ends where its headers, sections and data directories end)")
else:
    hexdec(p + "overlay.overlay_offset", start)
    hexdec(p + "overlay.overlay_size", len(data) - start)
    put(p + "overlay.overlay_entropy", pe.sections[0].entropy_H(data[start:]))
put(p + "section_count", len(pe.sections))
for i, s in enumerate(pe.sections):
    q = p + "sections.%d." % i
    put(q + "section_name", name(s))
    hexdec(q + "raw_data_offset_foa", s.PointerToRawData)
    hexdec(q + "raw_data_size", s.SizeOfRawData)
    put(q + "entropy", s.get_entropy())
    put(q + "md5", s.get_hash_md5())
    put(q + "sha256", s.get_hash_sha256())

report, p = "DebugInfo", "debug_info."
entries = getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])
put(p + "entry_count", len(entries))
for i, d in enumerate(entries):
    s, q = d.struct, p + "entries.%d." % i
    hexdec(q + "characteristics", s.Characteristics)
    hexdec(q + "timestamp", s.TimeDateStamp)
    put(q + "major_version", s.MajorVersion)
    put(q + "minor_version", s.MinorVersion)
    hexdec(q + "type", s.Type)
    if s.Type in pefile.DEBUG_TYPE:
        put(q + "type_desc", pefile.DEBUG_TYPE[s.Type][len("IMAGE_DEBUG_TYPE_"):])
    hexdec(q + "size_of_data", s.SizeOfData)
    hexdec(q + "address_of_raw_data_rva", s.AddressOfRawData)
    hexdec(q + "pointer_to_raw_data_foa", s.PointerToRawData)
    e = d.entry
    if e is not None and getattr(e, "CvSignature", None) == b"RSDS":
        put(q + "codeview_signature", "RSDS")
        put(q + "pdb_guid", "%08X-%04X-%04X-%02X%02X-%s" % (e.Signature_Data1, e.Signature_Data2, e.Signature_Data3,
                                                         e.Signature_Data4, e.Signature_Data5,
                                                         e.Signature_Data6.hex().upper()))
        hexdec(q + "pdb_age", e.Age)
        put(q + "pdb_path", getattr(e, "PdbFileName", b"").split(b"\0")[0].decode())

report, p = "TLS", "tls_info."
if hasattr(pe, "DIRECTORY_ENTRY_TLS"):
    t = pe.DIRECTORY_ENTRY_TLS.struct
    hexdec(p + "start_address_of_raw_data", t.StartAddressOfRawData)
    hexdec(p + "end_address_of_raw_data", t.EndAddressOfRawData)
    hexdec(p + "address_of_index", t.AddressOfIndex)
    hexdec(p + "address_of_callbacks", t.AddressOfCallBacks)
    hexdec(p + "size_of_zero_fill", t.SizeOfZeroFill)
    hexdec(p + "characteristics", t.Characteristics)
    callbacks = []
    while t.AddressOfCallBacks:
        rva = t.AddressOfCallBacks - base + pointer_size * len(callbacks)
        va = pe.get_dword_at_rva(rva) if pe32 else pe.get_qword_at_rva(rva)
        if not va:
            break
        callbacks.append(va)
    put(p + "callback_count", len(callbacks))
    for i, va in enumerate(callbacks):
        q = p + "callbacks.%d." % i
        put(q + "callback_index", i + 1)
        hexdec(q + "callback_va", va)
        hexdec(q + "callback_rva", va - base)
        put(q + "section_name", name(pe.get_section_by_rva(va - base)))
else:
    put(p + "callback_count", 0)

def snake(field):
    field = {"Reserved1": "DependentLoadFlags"}.get(field, field)
    field = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", field)
    return re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", field).lower()

report, p = "LoadConfig", "load_config_info."
if hasattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG"):
    s = pe.DIRECTORY_ENTRY_LOAD_CONFIG.struct
    start = s.get_file_offset()
    offset, glued = 0, False
    layout = "__IMAGE_LOAD_CONFIG_DIRECTORY_format__" if pe32 else "__IMAGE_LOAD_CONFIG_DIRECTORY64_format__"
    for item in getattr(pe, layout)[1]:
        parts = item.split(",")
        # pefile's 32-bit layout runs two fields together ("I,GuardRFVerifyStackPointerFunctionPointerI,
        # HotPatchTableOffset"), which shifts its later fields by 4 bytes: from there on the values are read
        # from the bytes at the fields' offsets.
        fields = [(parts[0], parts[1])] if len(parts) == 2 else [(parts[0], parts[1][:-1]), (parts[1][-1], parts[2])]
        glued = glued or len(parts) == 3
        for code, field in fields:
            size = struct.calcsize("<" + code)
            if offset + size <= s.Size:
                value = struct.unpack_from("<" + code, data, start + offset)[0] if glued else getattr(s, field)
                hexdec(p + snake(field), value)
            offset += size
    # The SafeSEH handler table: SEHandlerCount RVAs at the VA SEHandlerTable.
    if pe32 and s.Size >= 72 and s.SEHandlerTable:
        table = s.SEHandlerTable - base
        handlers = [pe.get_dword_at_rva(table + 4 * i) for i in range(s.SEHandlerCount)]
        put(p + "se_handler_listed_count", len(handlers))
        for i, rva in enumerate(handlers):
            q = p + "se_handlers.%d." % i
            put(q + "handler_index", i + 1)
            hexdec(q + "handler_rva", rva)
            hexdec(q + "handler_va", base + rva)
            put(q + "section_name", name(pe.get_section_by_rva(rva)))
else:
    put(p + "reason", "Load configuration directory not found (absent or RVA 0 in the data directory table)")

report, p = "DelayImport", "delay_import_info."
modules = getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])
put(p + "delay_module_count", len(modules))
for i, d in enumerate(modules):
    s, q = d.struct, p + "delay_modules.%d." % i
    put(q + "dll_name", d.dll.decode())
    hexdec(q + "attributes", s.grAttrs)
    hexdec(q + "dll_name_rva", s.szName)
    hexdec(q + "module_handle_rva", s.phmod)
    hexdec(q + "iat_rva", s.pIAT)
    hexdec(q + "int_rva", s.pINT)
    hexdec(q + "bound_iat_rva", s.pBoundIAT)
    hexdec(q + "unload_iat_rva", s.pUnloadIAT)
    hexdec(q + "timestamp", s.dwTimeStamp)
    put(q + "function_count", len(d.imports))
    for j, imp in enumerate(d.imports):
        r = q + "import_functions.%d." % j
        put(r + "function_info", imp.name.decode() if imp.name else str(imp.ordinal))
        put(r + "hint_value", imp.hint if imp.name else 0)

report, p = "RichHeader", "rich_header_info."
rich = pe.parse_rich_header()
put(p + "entry_count", len(rich["values"]) // 2 if rich else 0)
if rich:
    hexdec(p + "xor_key", struct.unpack("<I", rich["key"])[0])
    for i in range(len(rich["values"]) // 2):
        q = p + "entries.%d." % i
        comp_id, count = rich["values"][2 * i], rich["values"][2 * i + 1]
        hexdec(q + "product_id", comp_id >> 16)
        hexdec(q + "build", comp_id & 0xFFFF)
        hexdec(q + "count", count)

report, p = "ExceptionTable", "exception_info."
functions = getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", [])
put(p + "function_count", len(functions))
for i, f in enumerate(functions):
    s, q = f.struct, p + "runtime_functions.%d." % i
    hexdec(q + "begin_address_rva", s.BeginAddress)
    hexdec(q + "end_address_rva", s.EndAddress)
    hexdec(q + "unwind_info_rva", s.UnwindData)
    u = f.unwindinfo
    if u is not None:
        put(q + "unwind_version", u.Version)
        hexdec(q + "unwind_flags", u.Flags)
        put(q + "prolog_size", u.SizeOfProlog)
        put(q + "code_count", u.CountOfCodes)
        put(q + "frame_register", u.FrameRegister)
        put(q + "frame_offset", u.FrameOffset)
)PY";

// The programs and the script, made once per test program.
const mingw::BuildResult& Programs() {
    // The lambda initialises a function-local static, so it runs on the first call only and every
    // later call returns the same result. A failed build is kept as well: nothing is asserted
    // here, and each test that needs the programs checks `ok` and prints `log` itself.
    static const mingw::BuildResult built = [] {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the script before anything can run it. Writing it ahead of the build means it is there
        // even when the build fails.
        std::ofstream(TempDir() + "/triage_fields.py") << kPefileScript;
        return mingw::BuildAll(TempDir());
    }();
    return built;
}

// The 32-bit (PE32) programs, and the server that opens them.
const mingw::BuildResult& Programs32() {
    // Same run-once pattern as Programs(), with its own result, so a test of the 64-bit programs
    // does not trigger or depend on the 32-bit build.
    static const mingw::BuildResult built = [] {
        // Called for its side effect: ExpectPefileValues runs the script from TempDir() for 32-bit
        // files too, so it has to be written before any of them is compared. The result is ignored
        // because a failed build of the other programs does not matter here.
        Programs();
        // A separate directory keeps these outputs apart from the ones Programs() leaves in
        // TempDir(). An existing directory is not an error for create_directories.
        std::filesystem::create_directories(TempDir() + "/pe32");
        return mingw::BuildAll32(TempDir() + "/pe32");
    }();
    return built;
}
ServerProcess& Pe32Server() {
    // Created on first use and then shared by the mingw 32-bit suite and the npm suite, so its
    // open file changes from test to test and each test has to open its own file first.
    static ServerProcess server({"--pe32"});
    return server;
}

// Opens `path` on `server` and compares every value the script prints.
void ExpectPefileValues(ServerProcess& server, const std::string& path, const std::string& label) {
    // Stderr is merged into the output so that a Python traceback shows up in the assertion
    // message below. The same merge means that stray text from a run that succeeds lands among the
    // value lines and fails the tab check in the loop. The single quotes allow spaces in the path,
    // but not a quote character.
    const CommandResult pefile =
        RunCommand("/usr/bin/python3 '" + TempDir() + "/triage_fields.py' '" + path + "' 2>&1");
    // ASSERT_* returns from this helper only, not from the test that called it. That is enough
    // because each caller makes this call its last statement.
    ASSERT_EQ(pefile.status, 0) << pefile.output;
    // Has to come before the report calls: they name no file, so their replies depend on what this
    // server opened last.
    const HttpResponse opened = server.Call("Open", {path});
    ASSERT_EQ(opened.status, 200) << opened.body;

    // One parsed reply per interface, filled on demand. The map holds raw cJSON pointers, and each
    // `item` below points into one of these trees, so they are freed only after the loop.
    std::map<std::string, cJSON*> replies;
    int checked = 0;
    for (const std::string& line : Lines(pefile.output)) {
        // Only the first two tabs separate fields; the rest of the line is the JSON value, where
        // json.dumps writes a tab as an escape. For "TLS\ttls_info.callback_count\t2", `first` is
        // 3 and `second` is 27, so the key is the 23 characters from position 4 and the expected
        // text is "2".
        const size_t first = line.find('\t');
        const size_t second = line.find('\t', first + 1);
        // Also catches a line with no tab at all: `first` is then npos, `first + 1` wraps to 0,
        // and the second search finds nothing either.
        ASSERT_NE(second, std::string::npos) << line;
        const std::string interface = line.substr(0, first);
        const std::string key = line.substr(first + 1, second - first - 1);
        const std::string expected = line.substr(second + 1);
        // A reference to the map slot, which operator[] creates as null. Null therefore means "not
        // requested yet", and the assignment below stores the tree in the map, so each report is
        // requested once per file however many lines refer to it.
        cJSON*& reply = replies[interface];
        if (!reply) {
            const HttpResponse r = server.Call(interface);
            ASSERT_EQ(r.status, 200) << interface << ": " << r.body;
            reply = cJSON_Parse(r.body.c_str());
            ASSERT_NE(reply, nullptr) << r.body;
        }
        const cJSON* item = FindPath(cJSON_GetObjectItemCaseSensitive(reply, "result"), key);
        // Entropies are floating-point results, whose last digits may differ between two
        // implementations, so they are compared with a tolerance instead of as text. The suffix
        // test covers both "entropy" of a section and "overlay_entropy"; the length check comes
        // first because `key.size() - 7` would wrap for a shorter key.
        if (key.size() > 7 && key.compare(key.size() - 7, 7, "entropy") == 0) {
            // Must be an ASSERT, since the next line dereferences `item`. cJSON_IsNumber returns
            // false for null, so a missing value stops here too.
            ASSERT_TRUE(cJSON_IsNumber(item)) << label << " " << interface << " " << key;
            EXPECT_NEAR(item->valuedouble, std::stod(expected), 1e-9) << label << " " << key;
        } else {
            // Everything else is compared as JSON text, which also checks the type: the number 5
            // and the string "5" print differently. This works because the script emits only
            // scalars here; for arrays or objects json.dumps would add spaces that
            // cJSON_PrintUnformatted leaves out.
            char* printed = item ? cJSON_PrintUnformatted(item) : nullptr;
            // No JSON text starts with "<", so a missing value can never pass as equal. EXPECT
            // lets the loop go on, and one run lists all the mismatches of a file.
            EXPECT_EQ(printed ? std::string(printed) : "<missing>", expected)
                << label << " " << interface << " " << key;
            // The text was allocated by cJSON and is released through its own function; the
            // comparison above worked on a std::string copy.
            cJSON_free(printed);
        }
        ++checked;
    }
    // Frees the trees but leaves the map entries, so the size check below still counts the reports
    // seen.
    for (auto& [interface, reply] : replies) cJSON_Delete(reply);
    // The script prints a zero count or a reason for a report whose directory is absent, so a file
    // without TLS or delay imports still yields all seven. A smaller number means that a report
    // was not compared at all.
    EXPECT_EQ(replies.size(), 7u);
    EXPECT_GT(checked, 0);
}

// The parameter is a file name relative to TempDir(), and it doubles as the label in failure
// messages.
class TriageAgainstPefile : public ::testing::TestWithParam<std::string> {};

TEST_P(TriageAgainstPefile, EveryValuePefileKnowsMatches) {
    ASSERT_TRUE(Programs().ok) << "building the mingw-w64 programs failed (install-deps.sh installs the tools):\n"
                               << Programs().log;
    ExpectPefileValues(SharedServer(), TempDir() + "/" + GetParam(), GetParam());
}

// Each name must be a file that BuildAll leaves in TempDir(). For a file that does not exist,
// pefile raises an exception, the script exits with a nonzero status and the case fails.
INSTANTIATE_TEST_SUITE_P(MingwPrograms, TriageAgainstPefile,
                         ::testing::Values("hello.exe", "lib.dll", "fixture.dll", "user.exe", "resources.dll",
                                           "tls.exe", "sockets.exe", "delay.exe", "loadcfg.exe"),
                         [](const auto& info) {
                             // GoogleTest does not accept a dot in a parameter name, so
                             // "hello.exe" becomes "hello_exe". The results must stay unique
                             // within the suite, which rules out two files that differ only in
                             // punctuation.
                             std::string name = info.param;
                             // The cast below is needed because isalnum is undefined for negative
                             // values, which a plain char may hold.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A suite of its own because these files need the other build result, the pe32 directory and the
// server started with --pe32.
class TriageAgainstPefile32 : public ::testing::TestWithParam<std::string> {};

TEST_P(TriageAgainstPefile32, EveryValuePefileKnowsMatches) {
    ASSERT_TRUE(Programs32().ok) << "building the i686 mingw-w64 programs failed (install-deps.sh installs the "
                                    "tools):\n"
                                 << Programs32().log;
    ExpectPefileValues(Pe32Server(), TempDir() + "/pe32/" + GetParam(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(MingwPrograms32, TriageAgainstPefile32,
                         ::testing::Values("hello32.exe", "fixture32.dll", "user32.exe", "tls32.exe",
                                           "sockets32.exe", "loadcfg32.exe"),
                         [](const auto& info) {
                             // Same mapping as for the 64-bit suite: "fixture32.dll" becomes
                             // "fixture32_dll".
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// MSVC-built 32-bit modules from the npm registry: Rich headers, load configurations with
// SafeSEH tables, CodeView and other debug entries, delay imports.
class TriageAgainstPefileNpm : public ::testing::TestWithParam<npm::CorpusFile> {};

TEST_P(TriageAgainstPefileNpm, EveryValuePefileKnowsMatches) {
    // `ok` is deliberately not asserted, because the modules under test are downloaded and do not
    // depend on the mingw-w64 build.
    Programs();  // writes the script
    const npm::Fetched module = npm::Fetch(GetParam());
    // Checked before the path, so that running offline skips the test, while a fetch that fails
    // for another reason fails it. GTEST_SKIP returns from the test body.
    if (module.unreachable) GTEST_SKIP() << "the npm registry is not reachable: " << module.problem;
    ASSERT_TRUE(module.path) << module.problem;
    ExpectPefileValues(Pe32Server(), *module.path, GetParam().label);
}

// Labels are used as test names without any mapping, so each entry of kIa32Modules needs a unique
// label made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(MsvcModules32, TriageAgainstPefileNpm, ::testing::ValuesIn(npm::kIa32Modules),
                         [](const auto& info) { return std::string(info.param.label); });

// The programs that exist to exercise one report do exercise it.
TEST(TriageMingwPrograms, CoverTheirReports) {
    ASSERT_TRUE(Programs().ok) << Programs().log;
    // The comparison with pefile also passes when both sides report nothing. If tls.exe lost its
    // callbacks, both would say 0 and agree, so each row names a value that has to be above zero
    // for the program to be of use.
    for (const auto& [file, interface, key] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"tls.exe", "TLS", "tls_info.callback_count"},
             {"delay.exe", "DelayImport", "delay_import_info.delay_module_count"},
             {"loadcfg.exe", "LoadConfig", "load_config_info.security_cookie_dec"},
             {"tls.exe", "DebugInfo", "debug_info.entry_count"}}) {
        // Every row opens its file again, even tls.exe the second time, so no row relies on what
        // an earlier row or test left open.
        OpenOnShared(TempDir() + "/" + file);
        cJSON* reply = cJSON_Parse(Call(interface).body.c_str());
        const cJSON* item = FindPath(cJSON_GetObjectItemCaseSensitive(reply, "result"), key);
        ASSERT_TRUE(cJSON_IsNumber(item)) << file << " " << key;
        EXPECT_GT(item->valuedouble, 0) << file << " " << key;
        // `item` points into this tree, so it is freed only after the last check that reads it.
        cJSON_Delete(reply);
    }
}

}  // namespace

// The header reports over a real EXE and DLL built with mingw-w64, checked
// against values read independently with Debian's python3-pefile.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "support/command.h"
#include "support/header_reports.h"
#include "support/mingw_programs.h"
#include "support/pe_builder.h"

using namespace tarnwick::test;

namespace {

// Prints "<report>\t<path in the reply>\t<JSON value>" lines for one file.
// Paths are dotted keys below "result"; numbers select array elements.
constexpr char kPefileScript[] = R"PY(
import datetime, json, os, struct, sys
import pefile

path = sys.argv[1]
pe = pefile.PE(path, fast_load=True)
dos, fh, oh = pe.DOS_HEADER, pe.FILE_HEADER, pe.OPTIONAL_HEADER

def put(key, value):
    print(report + "\t" + key + "\t" + json.dumps(value))

def hexdec(prefix, value):
    put(prefix + "_hex", "0x%08x" % value)
    put(prefix + "_dec", value)

def zoned(stamp):  # the server runs eight hours east of UTC
    return datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=stamp + 8 * 3600)

def file_offset(rva):
    for s in pe.sections:
        if s.VirtualAddress <= rva < (s.VirtualAddress + s.SizeOfRawData) & 0xFFFFFFFF:
            return rva - s.VirtualAddress + s.PointerToRawData
    return None

for report in ["FileBasicInfo", "DosHead", "NtHead", "Section", "OptionalDataDirectory", "ModuleStatus"]:
    if report == "FileBasicInfo":
        put("file_basic_info.file_size_bytes", os.path.getsize(path))
        put("file_basic_info.modify_time", zoned(int(os.stat(path).st_mtime)).strftime("%Y-%m-%d %H:%M:%S"))
        p = "pe_identifier."
        hexdec(p + "dos_signature", dos.e_magic)
        hexdec(p + "pe_header_offset", dos.e_lfanew)
        hexdec(p + "nt_signature", pe.NT_HEADERS.Signature)
        hexdec(p + "machine_type", fh.Machine)
        put(p + "section_count", fh.NumberOfSections)
        hexdec(p + "nt_timestamp", fh.TimeDateStamp)
        put(p + "nt_timestamp_desc", zoned(fh.TimeDateStamp).strftime("%Y-%m-%d %H:%M:%S"))
        hexdec(p + "nt_characteristics", fh.Characteristics)
        p = "optional_header_info."
        for key, field in [("entry_point_rva", "AddressOfEntryPoint"), ("image_base", "ImageBase"),
                           ("image_size", "SizeOfImage"), ("section_alignment", "SectionAlignment"),
                           ("file_alignment", "FileAlignment"), ("subsystem", "Subsystem"),
                           ("dll_characteristics", "DllCharacteristics"), ("stack_reserve_size", "SizeOfStackReserve"),
                           ("stack_commit_size", "SizeOfStackCommit"), ("heap_reserve_size", "SizeOfHeapReserve"),
                           ("heap_commit_size", "SizeOfHeapCommit")]:
            hexdec(p + key, getattr(oh, field))

    elif report == "DosHead":
        names = ["e_magic", "e_cblp", "e_cp", "e_crlc", "e_cparhdr", "e_minalloc", "e_maxalloc", "e_ss", "e_sp",
                 "e_csum", "e_ip", "e_cs", "e_lfarlc", "e_ovno", "e_oemid", "e_oeminfo", "e_lfanew"]
        for name in names:
            put("dos_header." + name + ".hex", "0x%016X" % getattr(dos, name))
            put("dos_header." + name + ".dec", getattr(dos, name))
        for i, v in enumerate(struct.unpack("<4H", dos.e_res)):
            put("dos_header.e_res.%d.dec" % i, v)
        for i, v in enumerate(struct.unpack("<10H", dos.e_res2)):
            put("dos_header.e_res2.%d.dec" % i, v)

    elif report == "NtHead":
        p = "nt_head_info.image_file_header."
        for key, field in [("machine", "Machine"), ("section_count", "NumberOfSections"), ("timestamp", "TimeDateStamp"),
                           ("characteristics", "Characteristics"), ("size_of_optional_header", "SizeOfOptionalHeader"),
                           ("number_of_symbols", "NumberOfSymbols"), ("pointer_to_symbol_table", "PointerToSymbolTable")]:
            hexdec(p + key, getattr(fh, field))
        put(p + "timestamp_desc", zoned(fh.TimeDateStamp).strftime("%a %b %d %H:%M:%S %Y"))
        p = "nt_head_info.image_optional_header."
        hexdec(p + "entry_point_va", oh.ImageBase + oh.AddressOfEntryPoint)
        for key, field in [("entry_point_rva", "AddressOfEntryPoint"), ("image_base", "ImageBase"),
                           ("size_of_image", "SizeOfImage"), ("base_of_code", "BaseOfCode"), ("size_of_code", "SizeOfCode"),
                           ("size_of_initialized_data", "SizeOfInitializedData"),
                           ("size_of_uninitialized_data", "SizeOfUninitializedData"),
                           ("section_alignment", "SectionAlignment"), ("file_alignment", "FileAlignment"),
                           ("subsystem", "Subsystem"), ("size_of_headers", "SizeOfHeaders"), ("check_sum", "CheckSum"),
                           ("number_of_rva_and_sizes", "NumberOfRvaAndSizes"),
                           ("major_linker_version", "MajorLinkerVersion"), ("minor_linker_version", "MinorLinkerVersion"),
                           ("win32_version_value", "Reserved1"), ("dll_characteristics", "DllCharacteristics"),
                           ("stack_heap_info.stack_reserve_size", "SizeOfStackReserve"),
                           ("stack_heap_info.stack_commit_size", "SizeOfStackCommit"),
                           ("stack_heap_info.heap_reserve_size", "SizeOfHeapReserve"),
                           ("stack_heap_info.heap_commit_size", "SizeOfHeapCommit"), ("loader_flags", "LoaderFlags")]:
            hexdec(p + key, getattr(oh, field))
        for key, major, minor in [("operating_system_version", "MajorOperatingSystemVersion", "MinorOperatingSystemVersion"),
                                  ("image_version", "MajorImageVersion", "MinorImageVersion"),
                                  ("subsystem_version", "MajorSubsystemVersion", "MinorSubsystemVersion")]:
            put(p + "version_info." + key, "%d.%d" % (getattr(oh, major), getattr(oh, minor)))

    elif report == "Section":
        put("section_info.section_count", fh.NumberOfSections)
        for i, s in enumerate(pe.sections):
            p = "section_info.sections.%d." % i
            put(p + "section_index", i + 1)
            put(p + "section_name", s.Name.rstrip(b"\0").decode("ascii"))
            for key, field in [("virtual_address_rva", "VirtualAddress"), ("virtual_size", "Misc_VirtualSize"),
                               ("raw_data_offset_foa", "PointerToRawData"), ("raw_data_size", "SizeOfRawData"),
                               ("relocation_offset_foa", "PointerToRelocations"),
                               ("linenumber_offset_foa", "PointerToLinenumbers"), ("characteristics", "Characteristics")]:
                hexdec(p + key, getattr(s, field))
            put(p + "relocation_count", s.NumberOfRelocations)
            put(p + "linenumber_count", s.NumberOfLinenumbers)

    elif report == "OptionalDataDirectory":
        put("optional_data_directory_info.data_directory_count", oh.NumberOfRvaAndSizes)
        for i, d in enumerate(oh.DATA_DIRECTORY):
            p = "optional_data_directory_info.data_directories.%d." % i
            put(p + "directory_index", i + 1)
            hexdec(p + "virtual_address_rva", d.VirtualAddress)
            hexdec(p + "virtual_address_va", oh.ImageBase + d.VirtualAddress if d.VirtualAddress else 0)
            offset = file_offset(d.VirtualAddress)
            if offset is not None:
                hexdec(p + "file_offset_foa", offset)
            else:
                put(p + "file_offset_foa_hex", "0xffffffffffffffff")
            hexdec(p + "size", d.Size)
            put(p + "is_valid", d.VirtualAddress != 0 and d.Size != 0)

    elif report == "ModuleStatus":
        p = "module_status_info.basic_properties."
        put(p + "file_type", "DLL file" if pe.is_dll() else "Executable file (EXE)")
        put(p + "machine_architecture", {0x8664: "x64 (64-bit)"}[fh.Machine])
        put(p + "subsystem_type", {2: "Graphical user interface application (GUI)", 3: "Console application (CUI)"}[oh.Subsystem])
        put(p + "linker_version", "%d.%d" % (oh.MajorImageVersion & 0xFF, oh.MinorImageVersion & 0xFF))
        p = "module_status_info.security_features."
        put(p + "aslr_enabled", oh.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE)
        put(p + "high_entropy_aslr_enabled", oh.IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA)
        put(p + "dep_enabled", oh.IMAGE_DLLCHARACTERISTICS_NX_COMPAT)
        put(p + "cfg_enabled", oh.IMAGE_DLLCHARACTERISTICS_GUARD_CF)
        put(p + "force_integrity_enabled", oh.IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY)
        put(p + "seh_enabled", not oh.IMAGE_DLLCHARACTERISTICS_NO_SEH)
        put(p + "has_digital_certificate", oh.DATA_DIRECTORY[4].Size != 0)
        p = "module_status_info.other_features."
        put(p + "terminal_server_aware", oh.IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE)
        put(p + "uac_virtualization_enabled", not oh.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE)
        put(p + "isolation_enabled", oh.IMAGE_DLLCHARACTERISTICS_APPCONTAINER)
        put(p + "has_debug_info", oh.DATA_DIRECTORY[6].Size != 0)
)PY";


// Checks six reports of the server for one EXE and one DLL, which are compiled once for the whole
// suite. SetUpTestSuite() does the compiling and records its outcome, and each test calls Check()
// once per file. The Python script prints the expected values of all six reports in one run, so
// Check() keeps that output per file and picks out the lines of the report it was asked for.
// GoogleTest makes a new fixture object for each test, which is why everything shared is static.
class RealWorld : public ::testing::Test {
protected:
    // A failed build is only recorded here. Check() asserts on built_, so a missing compiler shows
    // up as a failure of each test, with the compiler's own output as its message.
    static void SetUpTestSuite() {
        const std::string dir = TempDir();
        // Each ofstream is a temporary that is destroyed, and so flushed and closed, at the end of
        // its statement. The files are therefore complete before the compiler or Python opens
        // them.
        std::ofstream(dir + "/hello.c") << mingw::kHelloSource;
        std::ofstream(dir + "/lib.c") << mingw::kLibrarySource;
        std::ofstream(dir + "/pe_fields.py") << kPefileScript;
        // The && chain stops at the first step that fails, so the status covers the cd and both
        // compilations. Each compiler's stderr is merged into stdout to get its errors into the
        // captured output.
        const CommandResult build = RunCommand("cd '" + dir +
                                               "' && x86_64-w64-mingw32-gcc -O1 -o hello.exe hello.c 2>&1 && "
                                               "x86_64-w64-mingw32-gcc -O1 -shared -o lib.dll lib.c 2>&1");
        built_ = build.status == 0;
        build_log_ = build.output;
    }

    // Checks every value pefile gives for `report` against the reply for `file`.
    static void Check(const std::string& file, const std::string& report) {
        // The ASSERT macros return from Check() only, not from the test that called it. A failure
        // for hello.exe therefore doesn't keep the same test from going on to lib.dll.
        ASSERT_TRUE(built_) << "mingw-w64 build failed (install gcc-mingw-w64-x86-64):\n" << build_log_;
        const std::string path = TempDir() + "/" + file;
        // operator[] adds an empty string on the first use of a file. The reference stays valid
        // because std::map never moves its elements, so the assignment below fills the cache in
        // place.
        std::string& lines = pefile_lines_[file];
        // Empty means that the script has not yet succeeded for this file. A failed run leaves the
        // entry empty, so the next Check() of that file tries again.
        if (lines.empty()) {
            // The absolute path selects the system interpreter, the one Debian's python3-pefile
            // package installs for. With stderr merged in, a Python traceback becomes part of the
            // failure message.
            const CommandResult pefile =
                RunCommand("/usr/bin/python3 '" + TempDir() + "/pe_fields.py' '" + path + "' 2>&1");
            ASSERT_EQ(pefile.status, 0) << pefile.output;
            lines = pefile.output;
        }
        int http = 0;
        const std::string body = ReportOf(path, report, &http);
        ASSERT_EQ(http, 200) << body;
        cJSON* root = cJSON_Parse(body.c_str());
        ASSERT_NE(root, nullptr);
        // This is a pointer into the tree owned by root, as is each item found below it. Neither
        // may be freed by itself or used after cJSON_Delete().
        const cJSON* result = cJSON_GetObjectItemCaseSensitive(root, "result");
        // Counts the compared lines, so that a run which compares nothing can be told from one in
        // which everything matched.
        int checked = 0;
        for (const std::string& line : Lines(lines)) {
            // For the line "DosHead\tdos_header.e_res.0.dec\t0" first is 7 and tab is 30, so the
            // key is the 22 characters from 8 on and the value starts at 31. In a line with no tab
            // at all, first is npos and first + 1 wraps to 0; the second search finds nothing
            // either, and the assertion below reports the line.
            const auto first = line.find('\t');
            const auto tab = line.find('\t', first + 1);
            ASSERT_NE(tab, std::string::npos) << line;
            // Compares the whole first field with the report name, not just a prefix, and skips
            // the lines that belong to the other five reports.
            if (line.compare(0, first, report) != 0) continue;
            const std::string key = line.substr(first + 1, tab - first - 1);
            const cJSON* item = FindPath(result, key);
            // Both sides are compared as JSON text. That works because the script puts out only
            // strings, numbers and booleans, which json.dumps and cJSON write alike; arrays or
            // objects would differ in their spacing.
            char* printed = item ? cJSON_PrintUnformatted(item) : nullptr;
            // An absent item shows up as <missing>, which no JSON value can equal since a string
            // would have its quotes. EXPECT rather than ASSERT lets one run list all wrong fields
            // and still reach the clean-up below.
            EXPECT_EQ(printed ? std::string(printed) : "<missing>", line.substr(tab + 1)) << file << " " << key;
            // The printed text belongs to the caller. For an absent item the pointer is null, and
            // freeing null does nothing.
            cJSON_free(printed);
            ++checked;
        }
        cJSON_Delete(root);
        // Without this, a report name that is misspelt or not in the script's list would match no
        // line and the test would pass without checking anything.
        EXPECT_GT(checked, 0);
    }

    // Stays false until both programs have been built, so Check() can't go on to files that don't
    // exist.
    static inline bool built_ = false;
    static inline std::string build_log_;
    // The key is the bare file name as passed to Check(), not the full path. One entry holds the
    // lines of all six reports.
    static inline std::map<std::string, std::string> pefile_lines_;  // file -> script output
};

}  // namespace

// The size and modification time come from the file system, the rest from the headers. Times are
// expected eight hours ahead of UTC: a stamp of 0 reads "1970-01-01 08:00:00".
TEST_F(RealWorld, FileBasicInfo) {
    Check("hello.exe", "FileBasicInfo");
    Check("lib.dll", "FileBasicInfo");
}

// Hex values in this report have 16 uppercase digits, so an e_magic of 0x5A4D is expected as
// "0x0000000000005A4D". The reserved words are compared one by one, in decimal only.
TEST_F(RealWorld, DosHead) {
    Check("hello.exe", "DosHead");
    Check("lib.dll", "DosHead");
}

// The eight hex digits used here are a minimum width: an entry point address above 4 GiB, such as
// 0x140001000, is written with nine. The time stamp has a different layout from the one in
// FileBasicInfo, with weekday and month names.
TEST_F(RealWorld, NtHead) {
    Check("hello.exe", "NtHead");
    Check("lib.dll", "NtHead");
}

// Array positions in the path count from 0 but section_index counts from 1, so sections.0 must
// hold index 1.
TEST_F(RealWorld, Section) {
    Check("hello.exe", "Section");
    Check("lib.dll", "Section");
}

// An RVA of 0 must give a virtual address of 0, not the image base. An RVA within a section's raw
// data maps to RVA - VirtualAddress + PointerToRawData: 0x2010 in a section at 0x2000 with raw
// data at 0x600 gives 0x610. Outside all sections only the hex field is compared, and it must be
// 0xffffffffffffffff.
TEST_F(RealWorld, OptionalDataDirectory) {
    Check("hello.exe", "OptionalDataDirectory");
    Check("lib.dll", "OptionalDataDirectory");
}

// The script looks up the machine and subsystem texts in small tables that hold only x64, GUI and
// console. A program of another kind would end the script with a KeyError, which Check() reports
// as a failed run.
TEST_F(RealWorld, ModuleStatus) {
    Check("hello.exe", "ModuleStatus");
    Check("lib.dll", "ModuleStatus");
}

// GetProcessAddress without --dll-path: kernel32.dll comes from the system
// directory (Wine's own DLLs), and the address agrees with an independent
// reading of that file's export table by python3-pefile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "text/numbers.h"
#include "support/command.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// The RVA of the export `name` of the DLL at `path`, as pefile reads it.
uint64_t PefileExportRva(const std::string& path, const std::string& name) {
    const std::string command =
        "/usr/bin/python3 -c \"import pefile, sys\n"
        "pe = pefile.PE(sys.argv[1], fast_load=True)\n"
        "pe.parse_data_directories(directories=[0])\n"
        "print([e.address for e in pe.DIRECTORY_ENTRY_EXPORT.symbols if e.name == sys.argv[2].encode()][0])\" '" +
        path + "' '" + name + "' 2>&1";
    return std::strtoull(RunCommand(command).output.c_str(), nullptr, 10);
}

std::string HexOf(const std::string& body, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    const size_t at = body.find(marker);
    if (at == std::string::npos) return "";
    return body.substr(at + marker.size(), body.find('"', at + marker.size()) - at - marker.size());
}

}  // namespace

TEST(SystemDllLookup, Kernel32FromTheSystemDirectory) {
    const std::string kernel32 = SystemDllDirectory() + "/kernel32.dll";
    struct stat st {};
    if (stat(kernel32.c_str(), &st) != 0) GTEST_SKIP() << "no system kernel32.dll at " << kernel32 << " (wine64)";
    const uint64_t rva = PefileExportRva(kernel32, "GetProcAddress");
    ASSERT_NE(rva, 0u);

    HttpResponse r = Call("GetProcessAddress", {"kernel32.dll", "GetProcAddress"});
    ASSERT_EQ(r.status, 200) << r.body;
    const uint64_t base = std::stoull(HexOf(r.body, "dll_base_va_hex"), nullptr, 16);
    EXPECT_GT(base, 0xFFFFFFFFull);
    EXPECT_EQ(HexOf(r.body, "function_va_hex"), FormatHex8(base + rva)) << r.body;
    EXPECT_EQ(HexOf(r.body, "function_rva_hex"), FormatHex8(rva)) << r.body;
    EXPECT_NE(r.body.find("\"success\":true"), std::string::npos) << r.body;
}

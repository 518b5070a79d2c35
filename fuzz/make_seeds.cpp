// Writes seed PE files for the PE-file fuzzer: the shapes the tests use,
// including the hostile ones that broke other tools. Usage: fuzz_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "support/pe_builder.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

void Write(const std::string& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

PeBuilder Base() {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".rdata", 0x2000, 0x400, 0x600, 0x400, 0x40000040);
    pe.AddSection(".rsrc", 0x3000, 0x200, 0xA00, 0x200, 0x40000040);
    pe.PutAtRva(0x1000, {0x48, 0x83, 0xEC, 0x28, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90, 0xC3});
    return pe;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string dir = argv[1];
    Write(dir, "minimal.exe", PeBuilder().Build());
    Write(dir, "sections.exe", Base().Build());

    // Import table: one descriptor, one named thunk, one ordinal thunk.
    PeBuilder imports = Base();
    imports.SetDirectory(kDirImport, 0x2000, 40);
    imports.PutU32AtRva(0x2000, 0x2100);   // OriginalFirstThunk
    imports.PutU32AtRva(0x200C, 0x2200);   // Name
    imports.PutU32AtRva(0x2010, 0x2100);   // FirstThunk
    imports.PutU64AtRva(0x2100, 0x2300);
    imports.PutU64AtRva(0x2108, 0x8000000000009C40ull);
    imports.PutStringAtRva(0x2200, "KERNEL32.dll");
    imports.PutU16AtRva(0x2300, 0x0167);
    imports.PutStringAtRva(0x2302, "ExitProcess");
    Write(dir, "imports.exe", imports.Build());

    // Export table whose forwarder names itself.
    PeBuilder exports = Base();
    exports.SetDirectory(kDirExport, 0x2000, 0x100);
    exports.PutU32AtRva(0x200C, 0x2080);   // Name
    exports.PutU32AtRva(0x2010, 1);        // Base
    exports.PutU32AtRva(0x2014, 2);        // NumberOfFunctions
    exports.PutU32AtRva(0x2018, 1);        // NumberOfNames
    exports.PutU32AtRva(0x201C, 0x2040);   // AddressOfFunctions
    exports.PutU32AtRva(0x2020, 0x2050);   // AddressOfNames
    exports.PutU32AtRva(0x2024, 0x2060);   // AddressOfNameOrdinals
    exports.PutU32AtRva(0x2040, 0x1000);
    exports.PutU32AtRva(0x2044, 0x2090);   // forwarder inside the directory
    exports.PutU32AtRva(0x2050, 0x2070);
    exports.PutU16AtRva(0x2060, 0);
    exports.PutStringAtRva(0x2070, "Loop");
    exports.PutStringAtRva(0x2080, "self.dll");
    exports.PutStringAtRva(0x2090, "self.Loop");
    Write(dir, "exports_forward_loop.dll", exports.Build());
    exports.PutU32AtRva(0x2014, 0xFFFFFFFF);
    Write(dir, "exports_huge_count.dll", exports.Build());

    // Relocations: one good block, then a block with SizeOfBlock below 8.
    PeBuilder relocs = Base();
    relocs.SetDirectory(kDirBaseReloc, 0x2000, 0x20);
    relocs.PutU32AtRva(0x2000, 0x1000);
    relocs.PutU32AtRva(0x2004, 12);
    relocs.PutU16AtRva(0x2008, 0xA008);
    relocs.PutU16AtRva(0x200A, 0x0000);
    relocs.PutU32AtRva(0x200C, 0x1000);
    relocs.PutU32AtRva(0x2010, 4);
    Write(dir, "relocs_small_block.exe", relocs.Build());

    // Resource directory listing itself as its own child, and a name whose
    // length runs past the end of the file.
    PeBuilder resources = Base();
    resources.SetDirectory(kDirResource, 0x3000, 0x200);
    resources.PutU16AtRva(0x300C, 1);              // one named entry
    resources.PutU16AtRva(0x300E, 1);              // one ID entry
    resources.PutU32AtRva(0x3010, 0x800001F0);     // name at +0x1F0
    resources.PutU32AtRva(0x3014, 0x80000000);     // subdirectory: itself
    resources.PutU32AtRva(0x3018, 3);
    resources.PutU32AtRva(0x301C, 0x80000000);
    resources.PutU16AtRva(0x31F0, 0xFFFF);         // name length far past the file
    Write(dir, "resource_cycle.exe", resources.Build());

    // Section table outside the file.
    PeBuilder far_table = Base();
    far_table.file.SizeOfOptionalHeader = 0xFFF0;
    Write(dir, "section_table_outside.exe", far_table.Build());
    PeBuilder many = Base();
    many.keep_counts = true;
    many.file.NumberOfSections = 0xFFFF;
    Write(dir, "huge_section_count.exe", many.Build());
    // A section-table bomb: 1024 sections whose raw data all cover the file's
    // 1 MiB (measuring each one would take minutes; the reports share one).
    PeBuilder bomb;
    bomb.optional.SizeOfHeaders = 0xC000;
    for (uint32_t i = 0; i < 1024; ++i) bomb.AddSection(".b", (i + 1) * 0x1000, 0x1000, 0xC000, 0x100000 - 0xC000, 0x40000040);
    bomb.file_size = 0x100000;
    Write(dir, "section_table_bomb.exe", bomb.Build());

    // Triage directories: a debug directory with a CodeView record, a TLS
    // directory whose callback array has no end, a load configuration whose
    // Size reaches past the file, a delay-load descriptor, a Rich header and
    // an exception table with its unwind information.
    PeBuilder triage = Base();
    triage.dos.e_lfanew = 0x100;
    const uint32_t rich[] = {0x536E6144, 0, 0, 0, 0x01047A64, 5, 0x68636952};
    for (size_t i = 0; i < sizeof rich / sizeof rich[0]; ++i) triage.PatchU32(0x80 + 4 * i, rich[i] ^ (i < 6 ? 0x1234 : 0));
    triage.PatchU32(0x80 + 4 * 7, 0x1234);
    triage.SetDirectory(kDirDebug, 0x2000, 28);
    triage.PutU32AtRva(0x200C, 2);                  // CODEVIEW
    triage.PutU32AtRva(0x2010, 0x20);
    triage.PutU32AtRva(0x2018, 0x680);              // its data at file offset 0x680 (RVA 0x2080)
    triage.PutAtRva(0x2080, {'R', 'S', 'D', 'S'});
    triage.PutStringAtRva(0x2098, "x.pdb");
    triage.SetDirectory(kDirTls, 0x2100, 40);
    triage.PutU64AtRva(0x2118, 0x1400023F0ull);      // callbacks up to the end of .rdata's raw data
    triage.PutU64AtRva(0x23F0, 0x140001000ull);
    triage.PutU64AtRva(0x23F8, 0x140001004ull);
    triage.SetDirectory(kDirLoadConfig, 0x2380, 0x140);
    triage.PutU32AtRva(0x2380, 0x140);
    triage.SetDirectory(kDirDelayImport, 0x2200, 64);
    triage.PutU32AtRva(0x2200, 1);
    triage.PutU32AtRva(0x2204, 0x2280);             // DLL name
    triage.PutU32AtRva(0x220C, 0x22A0);             // IAT
    triage.PutU32AtRva(0x2210, 0x22C0);             // INT
    triage.PutStringAtRva(0x2280, "delayed.dll");
    triage.PutU64AtRva(0x22A0, 0x140001000ull);
    triage.PutU64AtRva(0x22C0, 0x8000000000000002ull);
    triage.SetDirectory(kDirException, 0x2300, 24);
    triage.PutU32AtRva(0x2300, 0x1000);
    triage.PutU32AtRva(0x2304, 0x100C);
    triage.PutU32AtRva(0x2308, 0x2340);
    triage.PutU32AtRva(0x230C, 0x100C);
    triage.PutU32AtRva(0x2310, 0x1010);
    triage.PutU32AtRva(0x2314, 0x9000);
    triage.PutAtRva(0x2340, {0x09, 0x04, 0x01, 0x05});
    Write(dir, "triage.exe", triage.Build());

    // A certificate table of two entries (an X.509 one, then a PKCS#7 one
    // holding the start of a SignedData) behind the sections, and ASCII and
    // UTF-16 text in .rdata.
    PeBuilder signed_seed = Base();
    signed_seed.SetDirectory(kDirSecurity, 0xC00, 0x30);
    signed_seed.PatchU32(0xC00, 0x10).PatchU16(0xC04, 0x200).PatchU16(0xC06, 1);
    signed_seed.PatchU32(0xC10, 0x20).PatchU16(0xC14, 0x200).PatchU16(0xC16, 2);
    signed_seed.Patch(0xC18, {0x30, 0x82, 0x01, 0x00, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02,
                              0xA0, 0x82, 0x00, 0xF1, 0x30, 0x82, 0x00, 0xED, 0x02, 0x01, 0x01});
    signed_seed.PutStringAtRva(0x2300, "an ASCII string");
    signed_seed.PutAtRva(0x2320, {'w', 0, 'i', 0, 'd', 0, 'e', 0, ' ', 0, 't', 0, 'e', 0, 'x', 0, 't', 0});
    Write(dir, "certificates_strings.exe", signed_seed.Build());
    std::printf("seeds written to %s\n", dir.c_str());
    return 0;
}

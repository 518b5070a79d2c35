/*
 * Builds small DLLs with PeBuilder, writes them to a temporary directory and loads them through
 * the loader, which maps a file without running it. The tests judge a load by what can be seen
 * from outside: the bytes at the returned base, the mapping's line in /proc/self/maps, the
 * addresses GetProcAddress gives and the thread's last error. Most tests start from the same valid
 * two-export DLL, and the failure cases damage one aspect of it, so a refusal can be put down to
 * that edit. Loads and frees have to balance, because several checks depend on the exact number of
 * references left.
 */
#include "loader/module_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "support/loader_builder.h"
#include "support/pe_builder.h"

using namespace tarnwick;
using namespace tarnwick::test;
namespace pl = tarnwick::loader;

namespace {

// The static is set on the first call, so TempDir() is asked once and the files written by all
// tests here share one directory.
const std::string& Dir() {
    static const std::string dir = TempDir() + "/modules";
    return dir;
}

std::string Write(const std::string& name, const PeBuilder& pe) { return WriteDll(Dir(), name, pe.Build()); }

// The export order matters: HostileExportTablesAreNotFound patches function slot 0 and relies on
// it being GetProcAddress.
PeBuilder Simple(const std::string& name) { return LoaderDll(name, {{"GetProcAddress", 0x1230}, {"Other", 0x1100}}); }

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The permissions column of /proc/self/maps for the mapping that starts at `base`.
std::string Permissions(const void* base) {
    std::ifstream maps("/proc/self/maps");
    char prefix[32];
    // The dash after the address makes the whole start address match, not just its leading digits.
    // A base that lies inside a larger mapping is not found.
    std::snprintf(prefix, sizeof prefix, "%lx-", static_cast<unsigned long>(Address(base)));
    for (std::string line; std::getline(maps, line);)
        if (line.rfind(prefix, 0) == 0) return line.substr(line.find(' ') + 1, 4);
    // The tests read an empty result as "nothing is mapped from this base", which is how they see
    // that a module is gone.
    return "";
}

}  // namespace

TEST(ModuleLoader, MapsHeadersAndSectionsReadOnlyAndCountsReferences) {
    const PeBuilder pe = Simple("mapped.dll");
    const Bytes file = pe.Build();
    const std::string path = WriteDll(Dir(), "mapped.dll", file);
    pl::HMODULE module = pl::LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr);
    // The base must not fit in 32 bits, so an address cut to 32 bits can't pass for a valid one.
    EXPECT_GT(Address(module), 0xFFFFFFFFull);
    const uint8_t* image = static_cast<const uint8_t*>(module);
    // File offsets and RVAs part ways after the headers: the headers take 0x400 bytes, .text
    // follows at file offset 0x400 and .edata at 0x400 + 0x1000 = 0x1400, while in memory each
    // sits at its own RVA.
    EXPECT_EQ(std::memcmp(image, file.data(), 0x400), 0);                                  // headers
    EXPECT_EQ(std::memcmp(image + kLoaderCodeRva, file.data() + 0x400, 0x1000), 0);        // .text
    EXPECT_EQ(std::memcmp(image + kLoaderExportRva, file.data() + 0x1400, 0x1000), 0);     // .edata
    // Neither writable nor executable, even over .text: the code is there to be read.
    EXPECT_EQ(Permissions(module), "r--p");

    // The same file again, by another spelling of its name: the same module.
    pl::SetDllDirectories({Dir()});
    // This name lacks the directory and the extension and differs in case, so it is found only
    // through the directory set above. It takes a second reference, hence the two FreeLibrary
    // calls below.
    EXPECT_EQ(pl::LoadLibraryA("MAPPED"), module);
    EXPECT_EQ(Address(pl::GetProcAddress(module, "Other")), Address(module) + 0x1100);
    EXPECT_TRUE(pl::FreeLibrary(module));
    EXPECT_EQ(Permissions(module), "r--p");  // one reference left
    EXPECT_TRUE(pl::FreeLibrary(module));
    EXPECT_EQ(Permissions(module), "");      // unmapped at the last release
    // Cleared so that the code read next must come from the failing FreeLibrary.
    pl::SetLastError(0);
    EXPECT_FALSE(pl::FreeLibrary(module));
    EXPECT_EQ(pl::GetLastError(), pl::kErrorInvalidHandle);
    // Nothing is mapped at the handle's address any more, so the loader has to reject the handle
    // without reading headers through it.
    EXPECT_EQ(pl::GetProcAddress(module, "Other"), nullptr);
    EXPECT_EQ(pl::GetLastError(), pl::kErrorInvalidHandle);
}

TEST(ModuleLoader, ForwardedExportLiesInTheTargetWhichStaysLoadedWithTheSource) {
    pl::SetDllDirectories({Dir()});
    // Entries with a third field are forwarders, written as "module.name" or "module.#ordinal";
    // "Self" points back into its own module.
    Write("fwdsource.dll", LoaderDll("fwdsource.dll", {{"Self", 0, "fwdsource.Real"},
                                                       {"Real", 0x1230},
                                                       {"Away", 0, "FwdTarget.Deep"},
                                                       {"ByNumber", 0, "fwdtarget.#12"},
                                                       {"NoOrdinal", 0, "fwdtarget.#99"},
                                                       {"NoDot", 0, "nodot"},
                                                       {"Path", 0, "../modules/fwdtarget.Deep"}}));
    // The final 11 is the first ordinal, so "#12" is the entry at index 12 - 11 = 1, Twelve at
    // 0x1555, and "#99" lies past the end.
    Write("fwdtarget.dll", LoaderDll("fwdtarget.dll", {{"Deep", 0x1444}, {"Twelve", 0x1555}}, true, 11));
    pl::HMODULE source = pl::LoadLibraryA("fwdsource");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(Address(pl::GetProcAddress(source, "Self")), Address(source) + 0x1230);
    // The target has not been loaded by the test yet; resolving the forwarder has to bring it in.
    const uintptr_t deep = Address(pl::GetProcAddress(source, "Away"));
    const uintptr_t twelve = Address(pl::GetProcAddress(source, "ByNumber"));

    // "Path" spells a route to a file that does exist, yet a forwarder with a directory in its
    // module name must not resolve.
    struct Failure {
        const char* name;
        uint32_t code;
    } failures[] = {{"NoOrdinal", pl::kErrorInvalidOrdinal}, {"NoDot", pl::kErrorProcNotFound},
                    {"Path", pl::kErrorProcNotFound}};
    for (const Failure& f : failures) {
        EXPECT_EQ(pl::GetProcAddress(source, f.name), nullptr) << f.name;
        EXPECT_EQ(pl::GetLastError(), f.code) << f.name;
    }

    // The target was kept loaded by the source: loading it now gives the module the addresses lie in.
    pl::HMODULE target = pl::LoadLibraryA("fwdtarget.dll");
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(deep, Address(target) + 0x1444);
    EXPECT_EQ(twelve, Address(target) + 0x1555);
    // This gives back only the test's own reference; the one held by the source keeps the target
    // mapped.
    EXPECT_TRUE(pl::FreeLibrary(target));
    EXPECT_EQ(Permissions(target), "r--p");
    EXPECT_TRUE(pl::FreeLibrary(source));  // the last reference of both
    EXPECT_EQ(Permissions(source), "");
    EXPECT_EQ(Permissions(target), "");
}

TEST(ModuleLoader, HostileHeadersAreBadImagesAndHugeImagesCostNothing) {
    struct Case {
        const char* name;
        std::function<void(PeBuilder&)> edit;
    } cases[] = {
        {"section data past the end of the file",
         [](PeBuilder& pe) {
             // The file stays at 0x2400 bytes, its natural length of 0x400 + 2 * 0x1000, so data
             // said to start at 0x10000 is wholly outside it.
             pe.sections[1].PointerToRawData = 0x10000;
             pe.file_size = 0x2400;
         }},
        {"cut inside a section's data", [](PeBuilder& pe) { pe.file_size = 0x1800; }},
        {"section beyond SizeOfImage", [](PeBuilder& pe) { pe.optional.SizeOfImage = 0x2000; }},
        {"SizeOfHeaders beyond SizeOfImage", [](PeBuilder& pe) { pe.optional.SizeOfHeaders = 0x10000; }},
        {"SizeOfHeaders beyond the file",
         [](PeBuilder& pe) {
             pe.optional.SizeOfHeaders = 0x2800;
             pe.file_size = 0x2400;
         }},
        {"SizeOfImage 0", [](PeBuilder& pe) { pe.optional.SizeOfImage = 0; }},
        {"negative e_lfanew", [](PeBuilder& pe) { pe.PatchU32(0x3C, 0xFFFFFFF8); }},
        {"section table past the end of the file",
         [](PeBuilder& pe) {
             // keep_counts lets the false section count reach the file. At 40 bytes a header,
             // 0xFFFF sections need about 2.6 MB, far more than the file holds.
             pe.keep_counts = true;
             pe.file.NumberOfSections = 0xFFFF;
         }},
        {"PE32 optional header", [](PeBuilder& pe) { pe.optional.Magic = 0x10B; }},
        {"optional header too short", [](PeBuilder& pe) { pe.file.SizeOfOptionalHeader = 0x10; }},
        {"cut inside the headers", [](PeBuilder& pe) { pe.file_size = 0x100; }},
    };
    // Numbers the files, so that each case loads a path of its own and never one written for an
    // earlier case.
    int n = 0;
    for (const Case& c : cases) {
        PeBuilder pe = Simple("hostile.dll");
        c.edit(pe);
        const std::string path = Write("hostile" + std::to_string(n++) + ".dll", pe);
        pl::SetLastError(0);
        EXPECT_EQ(pl::LoadLibraryA(path.c_str()), nullptr) << c.name;
        EXPECT_EQ(pl::GetLastError(), pl::kErrorBadExeFormat) << c.name;
    }

    PeBuilder huge = Simple("huge.dll");
    huge.optional.SizeOfImage = 0xFFFFF000;  // claims almost 4 GiB; only the file's bytes are copied
    const std::string path = Write("huge.dll", huge);
    pl::HMODULE module = pl::LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Address(pl::GetProcAddress(module, "GetProcAddress")), Address(module) + 0x1230);
    EXPECT_TRUE(pl::FreeLibrary(module));
}

TEST(ModuleLoader, HostileExportTablesAreNotFound) {
    // Offsets from here follow the export directory's layout: 20 is NumberOfFunctions, 24
    // NumberOfNames, then the RVAs of the function table (28), name table (32) and ordinal table
    // (36).
    constexpr uint32_t dir = kLoaderExportRva;
    struct Case {
        const char* name;
        std::function<void(PeBuilder&)> edit;
    } cases[] = {
        {"billions of names", [](PeBuilder& pe) { pe.PutU32AtRva(dir + 24, 0xFFFFFFFF); }},
        {"name table outside the image", [](PeBuilder& pe) { pe.PutU32AtRva(dir + 32, 0xFFFFFFF0); }},
        {"ordinal table outside the image", [](PeBuilder& pe) { pe.PutU32AtRva(dir + 36, 0xFFFFFFFF); }},
        {"function table outside the image", [](PeBuilder& pe) { pe.PutU32AtRva(dir + 28, 0xFFFFFFFC); }},
        {"ordinal beyond NumberOfFunctions", [](PeBuilder& pe) { pe.PutU32AtRva(dir + 20, 0); }},
        {"directory outside the image", [](PeBuilder& pe) { pe.SetDirectory(kDirExport, 0xFFFFFFF0, 40); }},
        {"no directory slots", [](PeBuilder& pe) { pe.optional.NumberOfRvaAndSizes = 0; }},
        {"name strings outside the image",
         [](PeBuilder& pe) {
             // The 40-byte directory is followed by two 4-byte function RVAs, so the name pointers
             // are at 48 and 52.
             for (uint32_t i = 0; i < 2; ++i) pe.PutU32AtRva(dir + 40 + 8 + 4 * i, 0xFFFFFF00);
         }},
        {"forwarder text running to the end of the image",
         [](PeBuilder& pe) {
             // A function RVA inside the directory's range counts as forwarder text. Widening the
             // range takes in 0x2FF0, and the 16 letters fill the image up to 0x3000 with no
             // ending zero.
             pe.SetDirectory(kDirExport, dir, 0x1000);
             pe.PutU32AtRva(dir + 40, 0x2FF0);  // function 0 is GetProcAddress
             pe.PutAtRva(0x2FF0, Bytes(16, 'A'));
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        PeBuilder pe = Simple("badexports.dll");
        c.edit(pe);
        const std::string path = Write("badexports" + std::to_string(n++) + ".dll", pe);
        pl::HMODULE module = pl::LoadLibraryA(path.c_str());
        // The load itself must succeed: a damaged export table shows only when a name is looked
        // up.
        ASSERT_NE(module, nullptr) << c.name;
        pl::SetLastError(0);
        EXPECT_EQ(pl::GetProcAddress(module, "GetProcAddress"), nullptr) << c.name;
        EXPECT_EQ(pl::GetLastError(), pl::kErrorProcNotFound) << c.name;
        EXPECT_TRUE(pl::FreeLibrary(module));
    }
}

TEST(ModuleLoader, LastErrorBelongsToTheThread) {
    pl::SetLastError(42);
    uint32_t other = 0;
    // The failed load sets the error in the new thread. The join comes before `other` is read, and
    // the 42 set by this thread must still be there.
    std::thread([&] {
        EXPECT_EQ(pl::LoadLibraryA("no-such-module"), nullptr);
        other = pl::GetLastError();
    }).join();
    EXPECT_EQ(other, pl::kErrorModNotFound);
    EXPECT_EQ(pl::GetLastError(), 42u);
}

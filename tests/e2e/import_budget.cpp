// Descriptors that share one thunk array must not make a small file list
// millions of functions.
#include <gtest/gtest.h>

#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

// 400 descriptors that point at the same 200 thunks describe 80,000 functions in a file of about
// 33 KB. The reports that walk all descriptors' functions must refuse with status 400, while those
// that need one descriptor's functions, or none, still answer.
TEST(ImportBudget, SharedThunkArraysAreBoundedByTheFileSize) {
    PeBuilder pe;
    pe.AddSection(".idata", 0x1000, 0x8000, 0x400, 0x8000, 0xC0000040);
    constexpr uint32_t kDescriptors = 400, kThunks = 200;
    // The extra 20 bytes cover the zero descriptor that ends the table: 400 * 20 = 0x1F40, so it
    // sits at 0x2F40, just below the thunks at 0x3000.
    pe.SetDirectory(kDirImport, 0x1000, (kDescriptors + 1) * 20);
    for (uint32_t i = 0; i < kDescriptors; ++i) {
        pe.PutU32AtRva(0x1000 + i * 20, 0x3000);       // OriginalFirstThunk, shared
        pe.PutU32AtRva(0x1000 + i * 20 + 12, 0x8000);  // Name
        pe.PutU32AtRva(0x1000 + i * 20 + 16, 0x3000);  // FirstThunk, shared
    }
    for (uint32_t k = 0; k < kThunks; ++k) pe.PutU64AtRva(0x3000 + k * 8, 0x8010);
    pe.PutStringAtRva(0x8000, "SHARED.dll");
    pe.PutU16AtRva(0x8010, 1);
    pe.PutStringAtRva(0x8012, "Fn");
    OpenOnShared(WriteTempFile(pe.Build()));

    const std::string error =
        "The import table lists more functions than the file can hold (descriptors share their thunk arrays)";
    for (auto [interface, params] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"ImportAll", {}}, {"ImportByFunction", {"Fn"}}}) {
        HttpResponse r = Call(interface, params);
        EXPECT_EQ(r.status, 400) << interface;
        EXPECT_EQ(WithoutTimestamp(r.body), Envelope("error", "{\"error\":\"" + error + "\"}")) << interface;
    }
    // One descriptor's functions are within the bound.
    EXPECT_EQ(Call("ImportByName", {"SHARED.dll"}).status, 200);
    // The DLL list carries no functions, so the bound does not apply to it.
    EXPECT_EQ(Call("ImportByDll").status, 200);
}

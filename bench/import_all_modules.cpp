// ImportAll over a fixture with 200 DLLs of 200 named functions each,
// timed against a fixture with 20 DLLs of 200 functions in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/import_export_builder.h"
#include "support/pe_builder.h"
#include "support/bench_timing.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

std::string Imports(unsigned dlls, unsigned functions) {
    std::vector<ImportModule> modules;
    for (unsigned d = 0; d < dlls; ++d) {
        ImportModule module{"module" + std::to_string(d) + ".dll", {}};
        // The names restart at Function0 in each module, so modules differ only in their DLL name,
        // and the hint is the function's index within its module.
        for (unsigned f = 0; f < functions; ++f)
            module.functions.push_back(ByName("Function" + std::to_string(f), static_cast<uint16_t>(f)));
        modules.push_back(module);
    }
    PeBuilder pe;
    // The section has a fixed 2 MiB for either fixture. The larger one has 200 x 200 = 40,000
    // functions, which leaves about 52 bytes for each; raise both sizes before raising the counts.
    pe.AddSection(".idata", 0x10000, 0x200000, 0x400, 0x200000, 0xC0000040);
    PlaceImports(pe, 0x10000, modules);
    return WriteTempFile(pe.Build());
}

}  // namespace

int main() {
    const std::string small = Imports(20, 200), large = Imports(200, 200);
    TimeInProcess(small, "ImportAll", 1);  // warm up
    // The large file has ten times the entries of the small one (40,000 against 4,000), so a ratio
    // near 10 means the cost per function stays the same, and a quadratic step would push it
    // towards 100.
    const double small_build = TimeInProcess(small, "ImportAll", 7), large_build = TimeInProcess(large, "ImportAll", 7);
    const double small_http = TimeOverHttp(small, "ImportAll", 5), large_http = TimeOverHttp(large, "ImportAll", 5);
    std::printf("ImportAll report build, 20 DLLs x 200 functions:  %8.1f ms\n", small_build);
    std::printf("ImportAll report build, 200 DLLs x 200 functions: %8.1f ms  (ratio %.1f, linear is about 10)\n",
                large_build, large_build / small_build);
    std::printf("ImportAll over HTTP, 20 DLLs x 200 functions:     %8.1f ms\n", small_http);
    std::printf("ImportAll over HTTP, 200 DLLs x 200 functions:    %8.1f ms  (ratio %.1f)\n", large_http,
                large_http / small_http);
    return 0;
}

// Export report over fixture DLLs with many named exports. The time must
// grow linearly with the number of exports: the 40,000-export file is timed
// against the 4,000-export file of the same run.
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

std::string NamedExports(uint32_t count) {
    ExportContents contents;
    for (uint32_t i = 0; i < count; ++i) contents.functions.push_back(0x1000 + (i % 0x200));
    // Names in reverse slot order, so that a per-slot scan of the ordinal table would be slow.
    for (uint32_t i = count; i-- > 0;) contents.names.push_back({"export_" + std::to_string(i), static_cast<uint16_t>(i)});
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".edata", 0x10000, 0x100000, 0x600, 0x100000, 0x40000040);
    PlaceExports(pe, 0x10000, contents);
    return WriteTempFile(pe.Build());
}

}  // namespace

int main() {
    const std::string small = NamedExports(4000), large = NamedExports(40000);
    TimeInProcess(small, "Export", 1);  // warm up
    const double small_build = TimeInProcess(small, "Export", 7), large_build = TimeInProcess(large, "Export", 7);
    const double small_http = TimeOverHttp(small, "Export", 5), large_http = TimeOverHttp(large, "Export", 5);
    std::printf("Export report build, 4000 named exports:  %8.1f ms\n", small_build);
    std::printf("Export report build, 40000 named exports: %8.1f ms  (ratio %.1f, linear is about 10)\n", large_build,
                large_build / small_build);
    std::printf("Export over HTTP, 4000 named exports:     %8.1f ms\n", small_http);
    std::printf("Export over HTTP, 40000 named exports:    %8.1f ms  (ratio %.1f)\n", large_http, large_http / small_http);
    return 0;
}

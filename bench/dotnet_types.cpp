// DotNetTypes on Mono's mscorlib.dll (every type with its fields and
// methods, signatures decoded) against `monodis --method` of the same file,
// as a ratio of the medians measured in this run.
#include <cstdio>
#include <filesystem>
#include <string>

#include "pe/pe_file_state.h"
#include "support/bench_timing.h"
#include "support/command.h"

using namespace tarnwick;
using namespace tarnwick::test;

int main() {
    const std::string path = "/usr/lib/mono/4.5/mscorlib.dll";
    if (!std::filesystem::exists(path)) {
        std::printf("skipped: %s not found (mono-devel)\n", path.c_str());
        return 0;
    }
    OpenSettings pe32;
    pe32.acceptPe32 = true;
    TimeInProcess(path, "DotNetTypes", 1, pe32);  // warm up
    const double ours = TimeInProcess(path, "DotNetTypes", 7, pe32);
    const double monodis = MedianMs(5, [&] { RunCommand("monodis --method '" + path + "' > /dev/null"); });
    std::printf("DotNetTypes on mscorlib.dll (in process): %8.1f ms\n", ours);
    std::printf("monodis --method on mscorlib.dll:         %8.1f ms\n", monodis);
    std::printf("ratio DotNetTypes / monodis: %.2f (goal: at most 0.10)\n", ours / monodis);
    return 0;
}

// ResourceData for every leaf of Wine's shell32.dll (place, SHA-256, entropy,
// detected type of each) against python3-pefile parsing the same resource
// tree and hashing and measuring the same leaves, as ratios of the medians
// measured in this run: pefile's own time inside its interpreter, and the
// whole command with the interpreter's start.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "support/bench_timing.h"
#include "support/command.h"
#include "support/pe_builder.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Prints the median milliseconds of `runs` parses, and the leaves it read;
// "walk": the tree and each leaf's bytes, "measure": their SHA-256 and
// entropy too (pefile has no entropy of its own for a resource: Python's).
constexpr const char* kPefileScript = R"PY(
import hashlib, math, sys, time, pefile
def entropy(data):
    if not data:
        return 0.0
    counts = [0] * 256
    for byte in data:
        counts[byte] += 1
    return -sum(c / len(data) * math.log2(c / len(data)) for c in counts if c)
def run(path, measure):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    leaves = 0
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in rtype.directory.entries:
            for language in name.directory.entries:
                data = pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
                if measure:
                    hashlib.sha256(data).hexdigest()
                    entropy(data)
                leaves += 1
    return leaves
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    leaves = run(sys.argv[1], sys.argv[3] == "measure")
    times.append((time.perf_counter() - start) * 1000)
print("%.3f %d" % (sorted(times)[len(times) // 2], leaves))
)PY";

}  // namespace

int main() {
    const std::string path = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/shell32.dll";
    if (!std::filesystem::exists(path)) {
        std::printf("skipped: %s not found (Wine)\n", path.c_str());
        return 0;
    }
    const std::string script = TempDir() + "/resource_leaves.py";
    std::ofstream(script) << kPefileScript;
    TimeInProcess(path, "ResourceData", 1);  // warm up
    const double ours = TimeInProcess(path, "ResourceData", 7);
    const double over_http = TimeOverHttp(path, "ResourceData", 7);
    double walk = 0, measure = 0;
    int leaves = 0;
    for (auto [mode, ms] : {std::pair<const char*, double*>{"walk", &walk}, {"measure", &measure}}) {
        const CommandResult inside =
            RunCommand("/usr/bin/python3 '" + script + "' '" + path + "' 5 " + mode);
        if (std::sscanf(inside.output.c_str(), "%lf %d", ms, &leaves) != 2) {
            std::printf("pefile failed: %s\n", inside.output.c_str());
            return 1;
        }
    }
    const double command =
        MedianMs(3, [&] { RunCommand("/usr/bin/python3 '" + script + "' '" + path + "' 1 measure"); });
    std::printf("shell32.dll: %d resource leaves\n", leaves);
    std::printf("ResourceData (in process):                       %8.1f ms\n", ours);
    std::printf("ResourceData (over HTTP, reply read):             %8.1f ms\n", over_http);
    std::printf("pefile tree and leaf bytes (inside Python):       %8.1f ms\n", walk);
    std::printf("pefile and SHA-256 and entropy (inside Python):   %8.1f ms\n", measure);
    std::printf("pefile and SHA-256 and entropy (whole command):   %8.1f ms\n", command);
    std::printf("ratio ResourceData in process / pefile tree and bytes:  %.3f\n", ours / walk);
    std::printf("ratio ResourceData in process / pefile with measures:   %.3f\n", ours / measure);
    std::printf("ratio ResourceData over HTTP / pefile whole command:    %.3f\n", over_http / command);
    return 0;
}

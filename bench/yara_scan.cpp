// YaraScan against the yara command (Debian's yara, the same library) with the
// same rules on the same files, as a ratio taken in the same run (goal: at
// most 1.0). The server compiled its rules once at start and holds the opened
// file; the command compiles the rules and reads the file on every run. Both
// print the string matches (yara -s).
#include <cstdio>
#include <string>
#include <vector>

#include "support/bench_timing.h"
#include "support/command.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

const char* const kFiles[] = {
    "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/kernel32.dll",
    "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/user32.dll",
    "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/shell32.dll",
    "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll",
};
constexpr int kRuns = 5;

// Rules of the kinds a detection team writes: texts, hexadecimal patterns
// with wildcards and jumps, a regular expression, module conditions.
constexpr const char* kRules = R"(import "pe"
import "hash"
import "math"
rule Texts { strings: $a = "kernel32" nocase ascii wide $b = ".dll" nocase $c = "GCC: (" condition: any of them }
rule Code { strings: $a = { 48 89 5C 24 ?? 48 89 } $b = { FF 15 ?? ?? ?? ?? } $c = { 55 [0-3] 8B EC }
            condition: any of them }
rule Words { strings: $a = /[A-Z][a-z]{5,12}(Ex)?[AW]\x00/ condition: $a }
rule Modules { condition: pe.number_of_sections > 2 and math.entropy(0, 4096) < 8.0 and
               hash.md5(0, 64) != "" }
)";

}  // namespace

int main() {
    const std::string rules = WriteTempText(kRules, "bench.yar");
    ServerProcess server({"--yara-rules", rules});
    double ours = 0, theirs = 0;
    for (const char* file : kFiles) {
        const HttpResponse opened = server.Call("Open", {file});
        if (opened.status != 200) {
            std::printf("cannot open %s\n", file);
            return 1;
        }
        const double scan = MedianMs(kRuns, [&] {
            const HttpResponse reply = server.Call("YaraScan");
            if (reply.status != 200) std::printf("YaraScan failed: %s\n", reply.body.substr(0, 200).c_str());
        });
        const std::string command = "yara -s '" + rules + "' '" + file + "' > /dev/null 2>&1";
        const double yara = MedianMs(kRuns, [&] { RunCommand(command); });
        std::printf("%-62s YaraScan %8.1f ms   yara -s %8.1f ms\n", file, scan, yara);
        ours += scan;
        theirs += yara;
    }
    std::printf("all files: YaraScan over HTTP %.1f ms, yara -s %.1f ms\n", ours, theirs);
    std::printf("ratio YaraScan / yara: %.2f (goal <= 1.0)\n", ours / theirs);
    return 0;
}

// Disassemble of 100,000 instructions of real code (a mingw-w64 DLL with
// imports, exports and an exception table), with the names of its targets,
// against x86_64-w64-mingw32-objdump -d of the same bytes, as a ratio taken
// in the same run (goal: at most 1.0).
#include <cjson/cJSON.h>

#include <cstdio>
#include <string>

#include "support/bench_timing.h"
#include "support/command.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

const char* const kDll = "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll";
constexpr int kRuns = 5;

std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

double Number(const cJSON* reply, const std::string& path) {
    const cJSON* item = FindPath(reply, path);
    return item ? item->valuedouble : -1;
}

}  // namespace

int main() {
    // Where .text starts, from the section table as objdump reads it.
    const CommandResult sections =
        RunCommand(std::string("x86_64-w64-mingw32-objdump -h '") + kDll + "' | awk '$2==\".text\"{print $4}'");
    if (sections.status != 0 || sections.output.empty()) {
        std::printf("cannot read the sections of %s\n", kDll);
        return 1;
    }
    const std::string text_va = "0x" + Lines(sections.output)[0];

    OpenOnShared(kDll);
    const std::vector<std::string> params = {"va", text_va, "100000"};
    const HttpResponse first = Call("Disassemble", params);
    cJSON* reply = cJSON_Parse(first.body.c_str());
    const std::string stats = "result.disassemble_result.statistics.";
    const auto count = static_cast<uint64_t>(Number(reply, stats + "instruction_count"));
    const auto bytes = static_cast<uint64_t>(Number(reply, stats + "bytes_decoded"));
    cJSON_Delete(reply);
    if (first.status != 200 || count == 0) {
        std::printf("Disassemble failed: %s\n", first.body.substr(0, 300).c_str());
        return 1;
    }
    const uint64_t start = std::stoull(text_va, nullptr, 16);
    const std::string objdump = std::string("x86_64-w64-mingw32-objdump -d --start-address=") + Hex(start) +
                                " --stop-address=" + Hex(start + bytes) + " '" + kDll + "' > /dev/null";

    const double ours = MedianMs(kRuns, [&] { Call("Disassemble", params); });
    const double theirs = MedianMs(kRuns, [&] { RunCommand(objdump); });
    std::printf("Disassemble of %llu instructions (%llu bytes) over HTTP, with names: %8.1f ms\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(bytes), ours);
    std::printf("objdump -d of the same bytes:                                   %8.1f ms\n", theirs);
    std::printf("ratio Disassemble / objdump: %.2f (goal <= 1.0)\n", ours / theirs);
    return 0;
}

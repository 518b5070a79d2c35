// FixRelocPage over 200,000 relocation entries and Resource over a tree with
// 20,000 data entries, each timed against an Open of the same file in the
// same run; the server's peak resident memory is printed at the end.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support/bench_timing.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// Times one request to the shared server, from sending to the full reply; the request text is
// built before the clock starts. A status other than 200 is reported on stderr, but its time and
// body size are still handed back.
double Millis(const std::string& interface, const std::vector<std::string>& params, size_t* body_size = nullptr) {
    const std::string body = JsonRequest(interface, params);
    const std::string raw = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse r = Exchange(SharedServer().port(), raw, 600000);
    const auto end = std::chrono::steady_clock::now();
    if (r.status != 200) std::fprintf(stderr, "%s failed: %.200s\n", interface.c_str(), r.body.c_str());
    if (body_size) *body_size = r.body.size();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

std::string PeakMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
    // Reached when the status file can't be read or has no VmHWM line. A found value keeps its
    // leading whitespace and unit, which is why main prints it with no space after the colon.
    return "?";
}

template <typename F>
double Time(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The report written in this process (no HTTP), against an Open of the same file.
void RunInProcess(const std::string& path, const char* interface, int rounds) {
    double open_ms = 0, build_ms = 0;
    size_t bytes = 0;
    tarnwick::test::InProcessFile file;
    for (int i = 0; i < rounds; ++i) {
        // Reopened every round so that both totals cover the same number of calls; the ratio of
        // totals then equals the ratio of means.
        open_ms += Time([&] { file.Call("Open", {path}); });
        build_ms += Time([&] { bytes = file.Call(interface).text.view().size(); });
    }
    std::printf("  in process: %8.1f ms (ratio to Open %6.1f), %zu bytes\n", build_ms / rounds, build_ms / open_ms,
                bytes);
}

// The report call names no file and works on what the preceding Open left in the shared server, so
// the two must stay in this order.
void Run(const char* label, const std::string& path, const char* report, int rounds) {
    double open_ms = 0, report_ms = 0;
    size_t body = 0;
    for (int i = 0; i < rounds; ++i) {
        open_ms += Millis("Open", {path});
        report_ms += Millis(report, {}, &body);
    }
    std::printf("%-40s %s %8.1f ms, Open %6.2f ms, ratio %7.1f, reply %zu bytes\n", label, report, report_ms / rounds,
                open_ms / rounds, report_ms / open_ms, body);
}

}  // namespace

int main() {
    // 100 blocks of 2,000 DIR64 entries in .reloc, targets in .data.
    PeBuilder relocs;
    relocs.AddSection(".data", 0x1000, 0x64000, 0x400, 0x64000, 0xC0000040);
    std::vector<RelocBlockDef> blocks;
    for (uint32_t page = 0; page < 100; ++page) {
        // Pages run from 0x1000 to 0x64000 (page 99), exactly filling the 0x64000 bytes of .data.
        RelocBlockDef block{0x1000 + page * 0x1000, {}, std::nullopt};
        // Type 10 is DIR64. The last offset is 1999 * 2 = 3998, which fits the 12-bit offset field
        // of an entry.
        for (unsigned i = 0; i < 2000; ++i) block.entries.push_back(Reloc(10, i * 2));
        blocks.push_back(block);
    }
    const Bytes table = RelocTable(blocks);
    // The raw data starts where .data ends in the file, 0x400 + 0x64000 = 0x64400. Its size is
    // rounded up to a multiple of 0x200: 0x201 would become 0x400.
    relocs.AddSection(".reloc", 0x70000, static_cast<uint32_t>(table.size()), 0x64400,
                      static_cast<uint32_t>((table.size() + 0x1FF) & ~size_t{0x1FF}), 0x42000040);
    relocs.PutAtRva(0x70000, table);
    // Directory 5 is the base relocation table; it gets the exact table size, not the rounded one.
    relocs.SetDirectory(5, 0x70000, static_cast<uint32_t>(table.size()));

    // One type, 20,000 IDs, one language each.
    const ResourceLayout res = OneTypeTree(20000, 0x1000);
    PeBuilder resources;
    const uint32_t raw = static_cast<uint32_t>((res.bytes().size() + 0x1FF) & ~size_t{0x1FF});
    resources.AddSection(".rsrc", 0x1000, raw, 0x400, raw, 0x40000040);
    // Must match the 0x1000 passed to OneTypeTree, as resource data entries hold RVAs rather than
    // offsets within the section.
    resources.PutAtRva(0x1000, res.bytes());
    resources.SetDirectory(2, 0x1000, static_cast<uint32_t>(res.bytes().size()));

    const std::string reloc_path = WriteTempFile(relocs.Build());
    const std::string resource_path = WriteTempFile(resources.Build());
    Run("200,000 relocation entries", reloc_path, "FixRelocPage", 3);
    RunInProcess(reloc_path, "FixRelocPage", 3);
    Run("20,000 resource data entries", resource_path, "Resource", 3);
    RunInProcess(resource_path, "Resource", 3);
    // Read last, so the peak spans the Opens and reports of both files.
    std::printf("server peak resident memory:%s\n", PeakMemory(SharedServer().pid()).c_str());
    std::printf("this process peak resident memory:%s\n", PeakMemory(getpid()).c_str());
    return 0;
}

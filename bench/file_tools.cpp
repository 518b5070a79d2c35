// Speed and memory of the file content tools, each against a baseline taken
// in the same run:
//   SearchSignature / SearchString over 64 MiB  vs  reading those 64 MiB (warm page cache)
//   Strings over the whole file                  vs  the same and vs SearchString finding nothing
//   DisassembleCode of 1 MiB of real code        vs  capstone's cs_disasm on the same bytes
//   HexASCII of 1 MiB, "??" over large stretches: time, server peak memory, reply size
#include <capstone/capstone.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kStretch = 64 * kMiB;
constexpr uint32_t kDataStart = 0x400;

const char* const kDlls[] = {
    "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll",
    "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/adalib/libgnat-12.dll",
    "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libgfortran-5.dll",
};

Bytes ReadWhole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The raw bytes of the ".text" section of a PE file.
Bytes TextSection(const Bytes& pe) {
    auto u16 = [&](size_t o) { return static_cast<uint32_t>(pe[o] | pe[o + 1] << 8); };
    auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
    const size_t nt = u32(0x3C);
    const size_t table = nt + 24 + u16(nt + 20);
    for (uint32_t i = 0; i < u16(nt + 6); ++i) {
        const size_t s = table + i * 40;
        if (std::memcmp(&pe[s], ".text", 6) == 0) return Bytes(pe.begin() + u32(s + 20), pe.begin() + u32(s + 20) + u32(s + 16));
    }
    return {};
}

// A request with a generous timeout (large replies on a busy machine).
HttpResponse Call(const ServerProcess& server, const std::string& interface, const std::vector<std::string>& params) {
    const std::string body = JsonRequest(interface, params);
    return Exchange(server.port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body,
                    600000);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this process, and of all threads of another one, in ms. The
// machine may be shared: CPU time is the steadier figure, wall time is shown beside it.
double OwnCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double ServerCpuMs(pid_t pid) {
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        std::ifstream stat(entry.path() / "schedstat");
        double ns = 0;
        stat >> ns;
        total += ns / 1e6;
    }
    return total;
}

struct Timing {
    double wall = 1e300;
    double cpu = 1e300;
};

// The best of `runs` runs of `work`; CPU time from `cpu_ms`.
Timing Best(int runs, const std::function<double()>& cpu_ms, const std::function<void()>& work) {
    Timing best;
    for (int i = 0; i < runs; ++i) {
        const double cpu_before = cpu_ms();
        const auto start = Clock::now();
        work();
        best.wall = std::min(best.wall, Ms(Clock::now() - start));
        best.cpu = std::min(best.cpu, cpu_ms() - cpu_before);
    }
    return best;
}

long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// One request: time, reply size and the server's peak memory while it ran.
void Measure(ServerProcess& server, const char* label, const std::string& interface,
             const std::vector<std::string>& params) {
    ResetPeak(server.pid());
    const long before = PeakKiB(server.pid());
    HttpResponse r;
    const Timing t = Best(1, [&] { return ServerCpuMs(server.pid()); }, [&] { r = Call(server, interface, params); });
    std::printf("%-40s wall %8.1f ms  cpu %8.1f ms  status %d  reply %7.1f MiB  server peak %7.1f MiB (idle %.1f)\n",
                label, t.wall, t.cpu, r.status, r.body.size() / double(kMiB), PeakKiB(server.pid()) / 1024.0,
                before / 1024.0);
}

std::string Field(const std::string& body, const std::string& key) {
    const auto at = body.find("\"" + key + "\":");
    if (at == std::string::npos) return "?";
    const auto from = at + key.size() + 3;
    return body.substr(from, body.find_first_of(",}", from) - from);
}

}  // namespace

int main() {
    // 64 MiB of real binary content behind a PE header.
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, static_cast<uint32_t>(kStretch), kDataStart, static_cast<uint32_t>(kStretch),
                  0x60000020);
    Bytes file = pe.Build();
    file.resize(kDataStart);
    const Bytes code = TextSection(ReadWhole(kDlls[0]));
    if (code.size() < kMiB) {
        std::fprintf(stderr, "no 1 MiB of code found in %s\n", kDlls[0]);
        return 1;
    }
    file.insert(file.end(), code.begin(), code.begin() + kMiB);  // real code first: DisassembleCode reads it
    while (file.size() < kDataStart + kStretch) {
        for (const char* dll : kDlls) {
            const Bytes more = ReadWhole(dll);
            file.insert(file.end(), more.begin(), more.begin() + std::min(more.size(), kDataStart + kStretch - file.size()));
        }
    }
    const std::string path = WriteTempFile(file, "bench.exe");

    ServerProcess server;
    if (Call(server, "Open", {path}).status != 200) return 1;
    std::printf("file: %zu bytes, stretch of %zu MiB from offset 0x%x\n\n", file.size(), kStretch / kMiB, kDataStart);

    // Baseline: reading the 64 MiB stretch into a new buffer, as a search must.
    const Timing read = Best(5, OwnCpuMs, [&] {
        FILE* f = std::fopen(path.c_str(), "rb");
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[kStretch]);
        std::fseek(f, kDataStart, SEEK_SET);
        if (std::fread(buffer.get(), 1, kStretch, f) != kStretch) std::abort();
        std::fclose(f);
    });
    const auto server_cpu = [&] { return ServerCpuMs(server.pid()); };
    const std::string start = std::to_string(kDataStart);
    const std::string length = std::to_string(kStretch);
    std::vector<std::pair<std::string, std::vector<std::string>>> searches = {
        {"SearchSignature", {start, length, "48 8B ?? 24 ?? 48 89"}},
        {"SearchString", {start, length, "GetProcAddre"}},
        {"SearchString", {start, length, "no such text"}},
    };
    std::printf("%-44s wall %8.1f ms  cpu %8.1f ms\n", "read 64 MiB (baseline)", read.wall, read.cpu);
    Timing no_match;
    for (const auto& [interface, params] : searches) {
        HttpResponse r;
        const Timing t = Best(5, server_cpu, [&] { r = Call(server, interface, params); });
        no_match = t;  // the last search finds nothing: the scan alone
        std::printf("%-16s %-27s wall %8.1f ms  cpu %8.1f ms  = %.2f x read (wall) %.2f x (cpu)  %s matches\n",
                    interface.c_str(), params[2].c_str(), t.wall, t.cpu, t.wall / read.wall, t.cpu / read.cpu,
                    Field(r.body, "total_matches").c_str());
    }

    // Strings over the whole file: with the longest minimum length the reply
    // is nearly empty and the scan alone is measured; with 16 the reply
    // carries every string.
    for (const char* min_length : {"1024", "16"}) {
        HttpResponse r;
        const Timing t = Best(5, server_cpu, [&] { r = Call(server, "Strings", {min_length}); });
        std::printf("%-16s min length %-17s wall %8.1f ms  cpu %8.1f ms  = %.2f x read (wall) %.2f x SearchString "
                    "without match (wall)  %s strings, reply %.1f MiB\n",
                    "Strings", min_length, t.wall, t.cpu, t.wall / read.wall, t.wall / no_match.wall,
                    Field(r.body, "string_count").c_str(), r.body.size() / double(kMiB));
    }

    // DisassembleCode of 1 MiB of real code against cs_disasm on the same bytes.
    size_t engine_count = 0;
    const Timing engine = Best(3, OwnCpuMs, [&] {
        csh handle = 0;
        cs_open(CS_ARCH_X86, CS_MODE_64, &handle);
        cs_insn* insn = nullptr;
        engine_count = cs_disasm(handle, code.data(), kMiB, 0, 0, &insn);
        cs_free(insn, engine_count);
        cs_close(&handle);
    });
    HttpResponse r;
    const Timing disasm = Best(3, server_cpu, [&] { r = Call(server, "DisassembleCode", {start, std::to_string(kMiB)}); });
    std::printf("\n%-44s wall %8.1f ms  cpu %8.1f ms  (%zu instructions)\n", "cs_disasm of 1 MiB (baseline)",
                engine.wall, engine.cpu, engine_count);
    std::printf("%-44s wall %8.1f ms  cpu %8.1f ms  = %.2f x cs_disasm (wall) %.2f x (cpu)  (%s instructions)\n\n",
                "DisassembleCode of 1 MiB", disasm.wall, disasm.cpu, disasm.wall / engine.wall, disasm.cpu / engine.cpu,
                Field(r.body, "total_instructions").c_str());

    Measure(server, "HexASCII of 1 MiB", "HexASCII", {start, std::to_string(kMiB)});
    Measure(server, "DisassembleCode of 1 MiB", "DisassembleCode", {start, std::to_string(kMiB)});
    Measure(server, "SearchSignature \"??\" over 1 MiB", "SearchSignature", {start, std::to_string(kMiB), "??"});
    Measure(server, "SearchSignature \"??\" over 2 MiB", "SearchSignature", {start, std::to_string(2 * kMiB), "??"});
    Measure(server, "SearchSignature \"??\" over 64 MiB", "SearchSignature", {start, length, "??"});
    Measure(server, "SearchString \"GetProcAddre\" over 64 MiB", "SearchString", {start, length, "GetProcAddre"});
    std::printf("server still answers: %d\n", Call(server, "SearchSignature", {"0", "2", "4D 5A"}).status);
    return 0;
}

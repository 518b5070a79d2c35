// Hashes on a 1 GiB file against `openssl dgst -md5` of the same file (page
// cache warm), in the same run, best of three each: the ratio's goal is at
// most 1.3. Two shapes of the same random bytes: a small section and an
// overlay holding nearly all the file (the file's digests, checksum and the
// overlay's entropy dominate), and one section holding nearly all the file
// (its MD5, SHA-256 and entropy come on top: the same bytes digested twice).
// The machine may be shared: beside the wall time, each line gives the
// processor time (best of three too), the figure that load does not change.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "support/bench_timing.h"
#include "support/command.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFileBytes = 1024 * kMiB;
constexpr uint32_t kDataStart = 0x400;
constexpr uint32_t kSmallSection = 0x10000;
constexpr int kRuns = 3;

// The first kDataStart bytes: headers with one section of `section_size` raw bytes at kDataStart.
Bytes Headers(uint32_t section_size) {
    PeBuilder pe;
    pe.AddSection(".data", 0x1000, section_size, kDataStart, section_size, 0xC0000040);
    Bytes header = pe.Build();
    header.resize(kDataStart);
    return header;
}

std::string WriteLargeFile() {
    const std::string path = WriteTempFile(Headers(kSmallSection), "hashes_large.exe");
    AppendRandomBytes(path, kDataStart, kFileBytes, 7);
    return path;
}

void RewriteHeaders(const std::string& path, const Bytes& header) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
}

// A request with a generous timeout (1 GiB on a busy machine).
HttpResponse LongCall(const std::string& interface, const std::vector<std::string>& params) {
    const std::string body = JsonRequest(interface, params);
    return Exchange(SharedServer().port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    600000);
}

// Processor milliseconds (user and system) used so far by the server, its
// ended threads included (Hashes' second lane ends with each request), and
// by this program's waited-for children (openssl).
double ServerCpuMs() {
    std::ifstream stat("/proc/" + std::to_string(SharedServer().pid()) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // from field 3 (the state) on
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number)
        if (number >= 14) ticks += std::stod(field);  // utime, stime
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ChildrenCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct Timing {
    double wall = 1e300;
    double cpu = 1e300;
};

Timing Best(const std::function<double()>& cpu_ms, const std::function<void()>& work) {
    Timing best;
    for (int i = 0; i < kRuns; ++i) {
        const double cpu_before = cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        work();
        best.wall = std::min(best.wall,
                             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        best.cpu = std::min(best.cpu, cpu_ms() - cpu_before);
    }
    return best;
}

Timing Hashes(const std::string& path) {
    if (LongCall("Open", {ServerPath(path)}).status != 200) std::exit(1);
    return Best(ServerCpuMs, [] {
        const HttpResponse reply = LongCall("Hashes", {});
        if (reply.status != 200) std::printf("unexpected status %d\n", reply.status);
    });
}

}  // namespace

int main() {
    const std::string path = WriteLargeFile();
    const std::string md5_command = "openssl dgst -md5 '" + path + "' > /dev/null";
    RunCommand(md5_command);  // the page cache warm
    const Timing openssl = Best(ChildrenCpuMs, [&] { RunCommand(md5_command); });
    const Timing overlay = Hashes(path);
    RewriteHeaders(path, Headers(static_cast<uint32_t>(kFileBytes - kDataStart)));
    const Timing section = Hashes(path);
    std::printf("Hashes on 1 GiB (best of %d)            wall ms   ratio     cpu ms   ratio\n", kRuns);
    std::printf("  openssl dgst -md5                 %9.1f          %9.1f\n", openssl.wall, openssl.cpu);
    std::printf("  Hashes, 64 KiB section + overlay  %9.1f   %5.2f  %9.1f   %5.2f   (goal: wall ratio <= 1.3)\n",
                overlay.wall, overlay.wall / openssl.wall, overlay.cpu, overlay.cpu / openssl.cpu);
    std::printf("  Hashes, one 1 GiB section         %9.1f   %5.2f  %9.1f   %5.2f\n", section.wall,
                section.wall / openssl.wall, section.cpu, section.cpu / openssl.cpu);
    std::remove(path.c_str());
    return 0;
}

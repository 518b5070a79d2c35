// Open of a 1 GiB file against `cat FILE > /dev/null` of the same file (page
// cache warm), in the same run: the wall time of each (best of three), their
// ratio (goal: at most 2), and the server's resident memory after the Open
// beyond what it held before (goal: at most the file size + 16 MiB).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/bench_timing.h"
#include "support/file_tools.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFileBytes = 1024 * kMiB;
constexpr int kRuns = 3;

// A PE header and one section holding the rest of the 1 GiB, random bytes.
std::string WriteLargeFile() {
    PeBuilder pe;
    pe.AddSection(".data", 0x1000, static_cast<uint32_t>(kFileBytes - 0x400), 0x400,
                  static_cast<uint32_t>(kFileBytes - 0x400), 0xC0000040);
    Bytes header = pe.Build();
    header.resize(0x400);
    const std::string path = WriteTempFile(header, "open_large.exe");
    AppendRandomBytes(path, 0x400, kFileBytes, 42);
    return path;
}

// A request with a generous timeout (a large Open on a busy machine).
HttpResponse Call(const ServerProcess& server, const std::string& interface, const std::vector<std::string>& params) {
    const std::string body = JsonRequest(interface, params);
    return Exchange(server.port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body,
                    600000);
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

}  // namespace

int main() {
    const std::string path = WriteLargeFile();
    ServerProcess server;
    const std::string cat = "cat '" + path + "' > /dev/null";
    if (std::system(cat.c_str()) != 0) return 1;  // the page cache warm

    const double cat_ms = BestMs(kRuns, [&] {
        if (std::system(cat.c_str()) != 0) std::abort();
    });
    long idle_kib = 0, opened_kib = 0;
    const double open_ms = BestMs(kRuns, [&] {
        Call(server, "Close", {});
        idle_kib = StatusKiB(server.pid(), "VmRSS");
        const HttpResponse r = Call(server, "Open", {path});
        if (r.status != 200) {
            std::fprintf(stderr, "Open failed: %d %s\n", r.status, r.body.c_str());
            std::exit(1);
        }
        opened_kib = StatusKiB(server.pid(), "VmRSS");
    });
    const double extra_mib = static_cast<double>(opened_kib - idle_kib) / 1024.0;
    std::printf("file: %llu MiB\n", static_cast<unsigned long long>(kFileBytes / kMiB));
    std::printf("cat > /dev/null   %8.1f ms\n", cat_ms);
    std::printf("Open              %8.1f ms   ratio %.2f (goal <= 2)\n", open_ms, open_ms / cat_ms);
    std::printf("resident memory after Open: %.1f MiB more than before (goal <= %llu)\n", extra_mib,
                static_cast<unsigned long long>(kFileBytes / kMiB + 16));
    std::remove(path.c_str());
    return 0;
}

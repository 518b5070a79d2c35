// Replies that grow with the file, over HTTP, in one run against the same
// generated files:
//   - ImportAll + Export + FixRelocPage + Resource together, against one run
//     of `x86_64-w64-mingw32-objdump -p` (which prints the same tables as
//     text), on a file with 50,000 relocations and on one with 100,000
//     exports (goal: ratio <= 1.0); the same two shapes as PE32 files
//     (HIGHLOW relocations, 4-byte thunks) on a server started with --pe32;
//   - Section on a file with 65,535 sections: reply bytes per second (goal
//     >= 400 MB/s) and, when an earlier build is given, the time against it
//     (goal: below 0.5);
//   - the server's peak memory for Export with 100,000 slots against the
//     file, the reply and 32 MiB (goal: below).
//   - in process (no HTTP): FixRelocPage, Export and Section alone, and
//     Export on 100,000 slots after 65,534 sections (the per-slot section
//     lookups);
//   - in process: every report whose reply grows with the file, on files
//     with 1, 4 and 16 times as many entries: the exponent of its processor
//     time in the entry count (the slope of log time over log entries; goal
//     <= 1.1).
// Usage: bench_large_replies [earlier tarnwick-server to compare with]
//        bench_large_replies --write-files DIR   (the three files, to profile a server by hand)
//        bench_large_replies --scaling           (the scaling exponents alone)
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/import_export_builder.h"
#include "support/in_process_file.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

extern char** environ;

namespace {

// An odd count, so that the median is a time really measured: the second of three after sorting.
constexpr int kRounds = 3;
constexpr double kMiB = 1024.0 * 1024.0;

// A server binary started on a free loopback port, stopped at the end.
class Server {
public:
    // Tries up to 50 ports until a server answers. The port comes from the process id, so that
    // runs side by side tend to start at different places: pid 1000 gives 27000, then 27131,
    // always within 20000 to 59999. If none works, port_ stays 0 and a message is printed, but
    // nothing is thrown.
    explicit Server(const std::string& binary, const std::vector<std::string>& options = {}) {
        for (uint16_t candidate = 0; port_ == 0 && candidate < 50; ++candidate) {
            const uint16_t port = static_cast<uint16_t>(20000 + (getpid() * 7 + candidate * 131) % 40000);
            const std::string url = "http://127.0.0.1:" + std::to_string(port);
            // If the connection succeeds, another program is listening there. Without this probe
            // the readiness loop below could connect to that program and the benchmark would time
            // the wrong server.
            const int probe = ConnectLoopback(port);
            if (probe >= 0) {  // taken
                close(probe);
                continue;
            }
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // The server's output and errors are discarded, so that they do not mix with the
            // figures printed here.
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            std::vector<std::string> words = {binary, "--listen", url};
            words.insert(words.end(), options.begin(), options.end());
            // These pointers refer to the characters inside `words`, so `words` must not change or
            // go away until posix_spawn has returned. The null pointer pushed last marks the end
            // of the list.
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            const int failed = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            // A spawn that fails has nothing to do with the port, so no other candidate is tried.
            if (failed) break;
            // Waits until the server accepts a connection, for up to 200 x 25 ms, about 5 seconds.
            // port_ is set only then, so a non-zero port_ means that a server has answered.
            for (int wait = 0; wait < 200; ++wait) {
                const int fd = ConnectLoopback(port);
                if (fd >= 0) {
                    close(fd);
                    port_ = port;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            // A server that never answered is ended before the next candidate is tried, because
            // the next spawn overwrites pid_ and the old process could no longer be stopped.
            if (port_ == 0) Stop();
        }
        if (port_ == 0) std::fprintf(stderr, "could not start %s\n", binary.c_str());
    }
    ~Server() { Stop(); }
    // A copy would hold the same process id, and both destructors would then signal and wait for
    // one process.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    // Sends SIGTERM and waits without a time limit, so the process is gone and reaped when this
    // returns. Resetting pid_ makes a second call do nothing, which matters because both the
    // constructor and the destructor call it.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

struct Reply {
    double ms = 0;
    size_t bytes = 0;
};

// One request on its own connection; the reply is read into a fixed buffer
// and counted, not kept: what is timed is the server delivering it.
Reply Post(const Server& server, const std::string& interface, const std::vector<std::string>& params = {}) {
    const std::string body = JsonRequest(interface, params);
    // "Connection: close" makes the server end the connection after the reply. The receive loop
    // below relies on that: it does not look at Content-Length and stops when recv returns 0.
    const std::string raw = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    // The clock starts before connecting, so the time covers connection, request and the whole
    // reply.
    const auto start = std::chrono::steady_clock::now();
    const int fd = ConnectLoopback(server.port());
    if (fd < 0 || !SendAll(fd, raw)) std::fprintf(stderr, "%s: no connection\n", interface.c_str());
    // Static, so that the 1 MiB buffer is allocated once and not inside each timed request. It is
    // shared by all calls, so Post must not run on two threads at once.
    static std::vector<char> buffer(size_t{1} << 20);
    std::string head;  // up to the blank line
    size_t total = 0;
    for (ssize_t n; fd >= 0 && (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        // Collects text until the blank line has been seen or 4,096 bytes are held; later chunks
        // are only counted. The first chunk may carry some of the body along, which does no harm
        // because the header's end is searched for below.
        if (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos)
            head.append(buffer.data(), std::min<size_t>(static_cast<size_t>(n), 4096));
        total += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    const auto end = std::chrono::steady_clock::now();
    const size_t head_end = head.find("\r\n\r\n");
    // A failed request is reported on stderr but still returns its time and size, so figures
    // printed after such a message should not be used.
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 || head_end == std::string::npos)
        std::fprintf(stderr, "%s failed: %.200s\n", interface.c_str(), head.c_str());
    // The 4 is the length of the blank line's "\r\n\r\n". With 1,154 bytes received and the blank
    // line found at 150, the body has 1,000 bytes.
    const size_t body_bytes = head_end == std::string::npos ? 0 : total - head_end - 4;
    return {std::chrono::duration<double, std::milli>(end - start).count(), body_bytes};
}

// `work` returns its own time in milliseconds and is not clocked here. This lets callers keep
// preparation out of the figure, or return processor time instead of wall time, as Scaling does.
template <typename Work>
double MedianMs(Work&& work) {
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) times.push_back(work());
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The time includes starting a shell and objdump itself. The text goes to /dev/null, but objdump
// still has to format it.
double ObjdumpMs(const std::string& path) {
    const std::string command = "x86_64-w64-mingw32-objdump -p '" + path + "' > /dev/null";
    return MedianMs([&] {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "objdump failed on %s\n", path.c_str());
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    });
}

// The four reports in a row; returns the median total and the reply bytes.
Reply FourReports(const Server& server, const std::string& path) {
    // Opening the file is left out of the timed part: the rounds below measure the reports alone.
    Post(server, "Open", {path});
    Reply last;
    const double ms = MedianMs([&] {
        // Cleared in each round; otherwise the time and the bytes of earlier rounds would add up.
        // After the last round it holds that round's bytes, while the time returned is the median
        // of all rounds.
        last = {};
        for (const char* report : {"ImportAll", "Export", "FixRelocPage", "Resource"}) {
            const Reply r = Post(server, report);
            last.ms += r.ms;
            last.bytes += r.bytes;
        }
        return last.ms;
    });
    return {ms, last.bytes};
}

// Finds a line such as "VmHWM:   51200 kB" and returns 51200: atol skips the blanks and stops
// before the unit. `field` must include the colon. The result is -1 when no line starts with it,
// for instance because the process has ended.
long StatusKb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

// 3 DLLs x 40 functions = 120 imports. std::string(dll, 4) takes the first four characters, which
// gives names such as KERNFunction0 and USERFunction39.
std::vector<ImportModule> SomeImports() {
    std::vector<ImportModule> modules;
    for (const char* dll : {"KERNEL32.dll", "USER32.dll", "ADVAPI32.dll"}) {
        ImportModule m{dll, {}};
        for (int i = 0; i < 40; ++i) m.functions.push_back(ByName(std::string(dll, 4) + "Function" + std::to_string(i)));
        modules.push_back(m);
    }
    return modules;
}

// 25 blocks of 2,000 DIR64 entries (HIGHLOW in a PE32 file), a small import
// table and a resource tree of 200 data entries.
std::string RelocationFile(bool pe32 = false) {
    PeBuilder pe;
    if (pe32) pe.MakePe32();
    pe.AddSection(".data", 0x1000, 0x19000, 0x400, 0x19000, 0xC0000040);
    std::vector<RelocBlockDef> blocks;
    for (uint32_t page = 0; page < 25; ++page) {
        RelocBlockDef block{0x1000 + page * 0x1000, {}, std::nullopt};
        // Types 10 and 3 are DIR64 and HIGHLOW in the PE format. Offsets run from 0 to 3,998 in
        // steps of 2, so they fit the 12 bits an entry has for its offset within the page.
        for (unsigned i = 0; i < 2000; ++i) block.entries.push_back(Reloc(pe32 ? 3 : 10, i * 2));
        blocks.push_back(block);
    }
    const Bytes table = RelocTable(blocks);
    // Rounds up to the next multiple of 0x200, the file alignment: 0x18768 bytes take 0x18800. The
    // virtual size and the directory entry keep the exact length, so the padding is not read as
    // more blocks.
    const uint32_t reloc_raw = static_cast<uint32_t>((table.size() + 0x1FF) & ~size_t{0x1FF});
    pe.AddSection(".reloc", 0x20000, static_cast<uint32_t>(table.size()), 0x19400, reloc_raw, 0x42000040);
    pe.PutAtRva(0x20000, table);
    pe.SetDirectory(5, 0x20000, static_cast<uint32_t>(table.size()));

    // Raw data is laid out end to end: .data ends at 0x400 + 0x19000 = 0x19400, then come .reloc,
    // .idata with 0x4000 bytes, and .rsrc at 0x1D400 + reloc_raw. Changing one size means moving
    // the sections after it.
    pe.AddSection(".idata", 0x40000, 0x4000, 0x19400 + reloc_raw, 0x4000, 0xC0000040);
    PlaceImports(pe, 0x40000, SomeImports());

    // The tree is built for RVA 0x50000 because resource data entries hold RVAs, not offsets. The
    // section, PutAtRva and directory entry 2 below must use the same address.
    const ResourceLayout res = OneTypeTree(200, 0x50000);
    const uint32_t res_raw = static_cast<uint32_t>((res.bytes().size() + 0x1FF) & ~size_t{0x1FF});
    pe.AddSection(".rsrc", 0x50000, res_raw, 0x1D400 + reloc_raw, res_raw, 0x40000040);
    pe.PutAtRva(0x50000, res.bytes());
    pe.SetDirectory(2, 0x50000, static_cast<uint32_t>(res.bytes().size()));
    return WriteTempFile(pe.Build());
}

// The function addresses cycle through the 512 RVAs from 0x1000 to 0x11FF. Name ordinals in an
// export table are 16 bits wide, so export_65536 refers to slot 0 again, and the slots from 65,536
// on have no name of their own.
ExportContents ManyExports() {
    ExportContents contents;
    constexpr uint32_t kCount = 100000;
    for (uint32_t i = 0; i < kCount; ++i) contents.functions.push_back(0x1000 + (i % 0x200));
    for (uint32_t i = 0; i < kCount; ++i) contents.names.push_back({"export_" + std::to_string(i), static_cast<uint16_t>(i)});
    return contents;
}

// 100,000 named exports and a small import table.
std::string ExportFile(bool pe32 = false) {
    PeBuilder pe;
    if (pe32) pe.MakePe32();
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".edata", 0x10000, 0x400000, 0x600, 0x400000, 0x40000040);
    PlaceExports(pe, 0x10000, ManyExports());
    // .edata ends at RVA 0x410000 and at file offset 0x600 + 0x400000 = 0x400600, so the imports
    // start beyond it in memory and directly after it in the file.
    pe.AddSection(".idata", 0x500000, 0x4000, 0x400600, 0x4000, 0xC0000040);
    PlaceImports(pe, 0x500000, SomeImports());
    return WriteTempFile(pe.Build());
}

// The same exports after 65,534 sections without raw data: every slot's
// section lookups run over the whole table.
std::string ExportsAfterSectionsFile() {
    PeBuilder pe;
    // 0xFFFE sections plus .edata make 65,535, the most that the 16-bit section count of a PE
    // header can hold. The last of them ends at RVA 0xFFFF000, below the 0x10000000 where .edata
    // starts.
    for (uint32_t i = 0; i < 0xFFFE; ++i)
        pe.AddSection(".s" + std::to_string(i), 0x1000 + i * 0x1000, 0x1000, 0, 0, 0x40000040);
    // The section table alone takes 65,535 x 40 = 0x27FFD8 bytes. With the headers before it that
    // fits below 0x281000, which is also where the raw data of .edata begins.
    pe.optional.SizeOfHeaders = 0x281000;
    pe.AddSection(".edata", 0x10000000, 0x400000, 0x281000, 0x400000, 0x40000040);
    PlaceExports(pe, 0x10000000, ManyExports());
    return WriteTempFile(pe.Build());
}

std::string SectionFile() {
    PeBuilder pe;
    // No section has raw data, so the size of the reply comes from the number of table entries.
    // The longest name, ".s65534", has 7 characters and fits the 8-byte name field.
    for (uint32_t i = 0; i < 0xFFFF; ++i)
        pe.AddSection(".s" + std::to_string(i % 100000), 0x1000 + i * 0x1000, 0x1000, 0, 0, 0x40000040);
    pe.optional.SizeOfHeaders = 0x281000;
    return WriteTempFile(pe.Build());
}

// --- Scaling ------------------------------------------------------------------

// `blocks` pages of `per_block` DIR64 relocations each.
std::string RelocationsFile(uint32_t blocks, unsigned per_block) {
    PeBuilder pe;
    pe.AddSection(".data", 0x1000, blocks * 0x1000, 0x400, blocks * 0x1000, 0xC0000040);
    std::vector<RelocBlockDef> defs;
    for (uint32_t page = 0; page < blocks; ++page) {
        RelocBlockDef block{0x1000 + page * 0x1000, {}, std::nullopt};
        // Offsets are 8 bytes apart, so the 8-byte targets do not overlap, and the modulus keeps
        // each target inside its page. With the 500 entries used here the highest offset is 3,992;
        // beyond 511 entries the offsets would start again at 0.
        for (unsigned i = 0; i < per_block; ++i) block.entries.push_back(Reloc(10, (i * 8) % 0xFF8));
        defs.push_back(block);
    }
    const Bytes table = RelocTable(defs);
    const uint32_t rva = 0x1000 + blocks * 0x1000;
    const uint32_t raw = static_cast<uint32_t>((table.size() + 0x1FF) & ~size_t{0x1FF});
    pe.AddSection(".reloc", rva, static_cast<uint32_t>(table.size()), 0x400 + blocks * 0x1000, raw, 0x42000040);
    pe.PutAtRva(rva, table);
    pe.SetDirectory(5, rva, static_cast<uint32_t>(table.size()));
    return WriteTempFile(pe.Build());
}

std::string ExportsFile(uint32_t count) {
    ExportContents contents;
    for (uint32_t i = 0; i < count; ++i) contents.functions.push_back(0x1000 + (i % 0x200));
    for (uint32_t i = 0; i < count; ++i) contents.names.push_back({"export_" + std::to_string(i), static_cast<uint16_t>(i)});
    // Allows 48 bytes per export, rounded up to 64 KiB: 6,250 exports need 300,000 bytes and get
    // 0x50000. An export takes 10 bytes in the three tables plus its name, at most 13 bytes with
    // the zero, so there is room to spare.
    const uint32_t size = (count * 48 + 0xFFFF) & ~0xFFFFu;
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".edata", 0x10000, size, 0x600, size, 0x40000040);
    PlaceExports(pe, 0x10000, contents);
    return WriteTempFile(pe.Build());
}

// 8 modules of `per_module` named imports.
std::string ImportsFile(uint32_t per_module) {
    std::vector<ImportModule> modules;
    for (int m = 0; m < 8; ++m) {
        ImportModule module{"MODULE" + std::to_string(m) + ".dll", {}};
        for (uint32_t i = 0; i < per_module; ++i) module.functions.push_back(ByName("Function" + std::to_string(i)));
        modules.push_back(module);
    }
    // The same 48-byte allowance, for the functions of all 8 modules: 500 per module need 192,000
    // bytes and get 0x30000. It has to cover two 8-byte thunks, the hint and the name of each
    // function.
    const uint32_t size = (per_module * 8 * 48 + 0xFFFF) & ~0xFFFFu;
    PeBuilder pe;
    pe.AddSection(".idata", 0x1000, size, 0x400, size, 0xC0000040);
    PlaceImports(pe, 0x1000, modules);
    return WriteTempFile(pe.Build());
}

std::string ResourcesFile(uint32_t count) {
    const ResourceLayout res = OneTypeTree(count, 0x1000);
    const uint32_t raw = static_cast<uint32_t>((res.bytes().size() + 0x1FF) & ~size_t{0x1FF});
    PeBuilder pe;
    pe.AddSection(".rsrc", 0x1000, raw, 0x400, raw, 0x40000040);
    pe.PutAtRva(0x1000, res.bytes());
    pe.SetDirectory(2, 0x1000, static_cast<uint32_t>(res.bytes().size()));
    return WriteTempFile(pe.Build());
}

std::string SectionsFile(uint32_t count) {
    PeBuilder pe;
    for (uint32_t i = 0; i < count; ++i) pe.AddSection(".s" + std::to_string(i), 0x1000 + i * 0x1000, 0x1000, 0, 0, 0x40000040);
    // Room for the headers and 40 bytes per section entry, rounded up to 4 KiB: 4,000 sections
    // need 0x27500 bytes and get 0x28000.
    pe.optional.SizeOfHeaders = (0x400 + count * 40 + 0xFFF) & ~0xFFFu;
    return WriteTempFile(pe.Build());
}

// `count` ASCII strings of 15 characters and a zero each, in one section.
std::string TextFile(uint32_t count) {
    const uint32_t size = (count * 16 + 0x1FF) & ~0x1FFu;
    PeBuilder pe;
    pe.AddSection(".rdata", 0x1000, size, 0x400, size, 0x40000040);
    Bytes text;
    for (uint32_t i = 0; i < count; ++i) {
        char line[16];
        // "text" and 11 digits fill 15 characters, and snprintf adds the zero, so each string
        // takes exactly 16 bytes. Scaling depends on this when it passes n * 16 as the length to
        // scan.
        std::snprintf(line, sizeof line, "text%011u", i);
        text.insert(text.end(), line, line + 16);
    }
    // 0x400 is the file offset of the section's raw data, the "1024" that Scaling passes as the
    // start for HexASCII and SearchString.
    pe.Patch(0x400, text);
    return WriteTempFile(pe.Build());
}

// One row of the scaling table. `file` and `params` are both called with the entry count n. `file`
// must really produce n entries, since n is the value that the exponent is computed against.
struct Scaled {
    const char* report;  // the interface
    const char* unit;
    uint32_t base;  // entries at 1x
    std::function<std::string(uint32_t)> file;
    std::function<tarnwick::Params(uint32_t)> params;
};

// The calling thread's processor time (user and system, page faults
// included): on a shared machine a longer run is preempted more often, and
// wall time would count the other programs' turns against it.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The least-squares slope of log(ms) over log(entries).
double Exponent(const std::vector<std::pair<double, double>>& points) {
    // Growth in proportion, such as 1, 4 and 16 ms for 1, 4 and 16 times the entries, gives 1;
    // quadratic growth, 1, 16 and 256 ms, gives 2. At least two different entry counts are needed,
    // or sxx is zero, and a time of zero has no logarithm.
    const double n = static_cast<double>(points.size());
    double mx = 0, my = 0;
    for (const auto& [x, y] : points) {
        mx += std::log(x) / n;
        my += std::log(y) / n;
    }
    double sxy = 0, sxx = 0;
    for (const auto& [x, y] : points) {
        sxy += (std::log(x) - mx) * (std::log(y) - my);
        sxx += (std::log(x) - mx) * (std::log(x) - mx);
    }
    return sxy / sxx;
}

void Scaling() {
    const auto none = [](uint32_t) { return tarnwick::Params{}; };
    // The base counts divide evenly into blocks and modules (12,500 / 500 = 25 pages, 4,000 / 8 =
    // 500 functions), so the integer divisions lose no entries. Keep it so when changing a base.
    const Scaled reports[] = {
        {"FixRelocPage", "relocations", 12500, [](uint32_t n) { return RelocationsFile(n / 500, 500); }, none},
        {"FixReloc", "relocations", 12500, [](uint32_t n) { return RelocationsFile(n / 500, 500); },
         [](uint32_t) { return tarnwick::Params{"all"}; }},
        {"Export", "exports", 6250, ExportsFile, none},
        {"ImportAll", "imports", 4000, [](uint32_t n) { return ImportsFile(n / 8); }, none},
        {"Resource", "resources", 1000, ResourcesFile, none},
        {"Section", "sections", 4000, SectionsFile, none},
        {"Strings", "strings", 12500, TextFile, none},
        {"HexASCII", "lines", 12500, TextFile,
         [](uint32_t n) { return tarnwick::Params{"1024", std::to_string(n * 16)}; }},
        {"SearchString", "matches", 12500, TextFile,
         [](uint32_t n) { return tarnwick::Params{"1024", std::to_string(n * 16), "text"}; }},
    };
    InProcessFile bound;
    for (const Scaled& s : reports) {
        std::vector<std::pair<double, double>> points;
        std::printf("scaling %-13s", s.report);
        // Equal steps on the logarithmic scale, so the middle size has no pull on the slope and
        // the two outer sizes decide it.
        for (uint32_t factor : {1u, 4u, 16u}) {
            const uint32_t n = s.base * factor;
            const std::string path = s.file(n);
            bound.Call("Open", {path});
            const tarnwick::Params params = s.params(n);
            size_t bytes = 0;
            bound.Call(s.report, params);  // untimed: the file's first reading
            const double ms = MedianMs([&] {
                // This clock counts the calling thread alone: work that a report handed to another
                // thread would not appear in the figure.
                const double start = ThreadCpuMs();
                // The result is destroyed after the return value has been computed, so releasing
                // the reply is not part of the time.
                const tarnwick::HandlerResult result = bound.Call(s.report, params);
                bytes = result.text.view().size();
                if (!result.ok) std::fprintf(stderr, "%s failed\n", s.report);
                return ThreadCpuMs() - start;
            });
            // Closed and deleted before the next size is built, so only one of these generated
            // files exists at a time.
            bound.Call("Close");
            std::filesystem::remove(path);
            points.push_back({static_cast<double>(n), ms});
            std::printf("  %7u %s %8.2f ms (%6.1f MB)", n, s.unit, ms, static_cast<double>(bytes) / 1e6);
        }
        const double exponent = Exponent(points);
        // The verdict is only printed: an exponent above the goal does not change the exit status.
        std::printf("  exponent %.2f %s\n", exponent, exponent <= 1.1 ? "ok" : "ABOVE 1.1");
    }
}

// Opening at the end makes the first position reported equal to the file's size, without reading
// its content.
size_t FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<size_t>(in.tellg());
}

// Printed before a run, and again after a full one, so that a reader can tell whether other
// programs were competing for the processor.
void PrintLoad() {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    std::printf("load average (1, 5, 15 min): %s; %u cores\n", line.c_str(), std::thread::hardware_concurrency());
}

// Export on a fresh server: its peak resident memory against file + reply + 32 MiB.
void ExportMemory(const char* label, const std::string& binary, const std::string& path) {
    // VmHWM is the highest value since the process started and is not reset here, so a server that
    // had already answered other requests could show their peak. The figure therefore covers
    // start, Open and one Export.
    const Server server(binary);
    Post(server, "Open", {path});
    const long before_kb = StatusKb(server.pid(), "VmRSS:");
    const Reply r = Post(server, "Export");
    const long peak_kb = StatusKb(server.pid(), "VmHWM:");
    // Bytes are turned into MiB before the 32 is added: a 4 MiB file with a 20 MiB reply gives a
    // limit of 56 MiB.
    const double limit = (static_cast<double>(FileBytes(path)) + static_cast<double>(r.bytes)) / kMiB + 32;
    std::printf("%-8s Export peak memory: %7.1f MiB (after Open %5.1f MiB; file %.1f MiB + reply %.1f MiB + 32 MiB = "
                "%.1f MiB) %s\n",
                label, peak_kb / 1024.0, before_kb / 1024.0, static_cast<double>(FileBytes(path)) / kMiB,
                static_cast<double>(r.bytes) / kMiB, limit, peak_kb / 1024.0 <= limit ? "below" : "ABOVE");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string current = TARNWICK_SERVER_BINARY;
    const std::string earlier = argc > 1 ? argv[1] : "";
    // Handled before the large files are built, because Scaling generates its own.
    if (earlier == "--scaling") {
        PrintLoad();
        Scaling();
        return 0;
    }
    const std::string relocs = RelocationFile(), exports = ExportFile(), sections = SectionFile(),
                      exports_after_sections = ExportsAfterSectionsFile();
    if (earlier == "--write-files" && argc > 2) {
        for (const auto& [name, path] : {std::pair<const char*, std::string>{"relocations.exe", relocs},
                                         {"exports.exe", exports},
                                         {"sections.exe", sections},
                                         {"exports-after-sections.exe", exports_after_sections}})
            std::filesystem::copy_file(path, std::filesystem::path(argv[2]) / name,
                                       std::filesystem::copy_options::overwrite_existing);
        return 0;
    }
    PrintLoad();

    // The current build has to stay first: the Section loop takes its reference time from the
    // first entry.
    std::vector<std::pair<const char*, std::string>> builds = {{"current", current}};
    if (!earlier.empty()) builds.push_back({"earlier", earlier});

    // Built after the --write-files exit, which does not copy the PE32 files.
    const std::string relocs32 = RelocationFile(true), exports32 = ExportFile(true);
    for (const auto& [file_label, path, pe32] :
         {std::tuple<const char*, std::string, bool>{"50,000 relocations", relocs, false},
          {"100,000 exports", exports, false},
          {"PE32 50,000 relocs", relocs32, true},
          {"PE32 100,000 exports", exports32, true}}) {
        // Timed once per file, so the ratios of both builds share the same objdump figure.
        const double objdump = ObjdumpMs(path);
        for (const auto& [label, binary] : builds) {
            // The conversion to std::string compares the text; two const char* would be compared
            // by address.
            if (pe32 && label != std::string("current")) continue;  // an earlier build may not know --pe32
            // A new server for each file and build, stopped at the end of the iteration, so that
            // no state carries over from one row to the next.
            const Server server(binary, pe32 ? std::vector<std::string>{"--pe32"} : std::vector<std::string>{});
            const Reply four = FourReports(server, path);
            std::printf("%-8s %-20s ImportAll+Export+FixRelocPage+Resource %8.1f ms (%5.1f MB), objdump -p %7.1f ms, "
                        "ratio %.2f\n",
                        label, file_label, four.ms, static_cast<double>(four.bytes) / 1e6, objdump, four.ms / objdump);
        }
    }

    double current_section = 0;
    for (const auto& [label, binary] : builds) {
        const Server server(binary);
        Post(server, "Open", {sections});
        Reply last;
        const double ms = MedianMs([&] { return (last = Post(server, "Section")).ms; });
        if (current_section == 0) current_section = ms;
        // Bytes / 1e3 / ms is megabytes per second: 100 MB in 250 ms gives 400 MB/s.
        std::printf("%-8s Section on 65,535 sections: %8.1f ms, reply %.1f MB, %.0f MB/s", label, ms,
                    static_cast<double>(last.bytes) / 1e6, static_cast<double>(last.bytes) / 1e3 / ms);
        if (current_section != ms) std::printf(", current/earlier %.2f", current_section / ms);
        std::printf("\n");
    }

    // The same reports built in this process (no HTTP): what the rendering alone costs.
    InProcessFile bound;
    // The two Export rows have the same 100,000 exports, so the difference between them shows what
    // the long section table costs.
    for (const auto& [file_label, path, interface] :
         {std::tuple<const char*, std::string, const char*>{"50,000 relocations", relocs, "FixRelocPage"},
          {"100,000 exports", exports, "Export"},
          {"65,535 sections", sections, "Section"},
          {"exports after 65,534 sections", exports_after_sections, "Export"}}) {
        bound.Call("Open", {path});
        size_t bytes = 0;
        const double ms = MedianMs([&] {
            // Wall time here, unlike the thread time in Scaling, so these rows can be set beside
            // the HTTP figures above.
            const auto start = std::chrono::steady_clock::now();
            const tarnwick::HandlerResult result = bound.Call(interface);
            bytes = result.text.view().size();
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        });
        bound.Call("Close");
        std::printf("in process %-30s %7.1f ms, %.1f MB, %.0f MB/s\n", file_label, ms, static_cast<double>(bytes) / 1e6,
                    static_cast<double>(bytes) / 1e3 / ms);
    }

    for (const auto& [label, binary] : builds) ExportMemory(label, binary, exports);
    Scaling();
    PrintLoad();
    return 0;
}

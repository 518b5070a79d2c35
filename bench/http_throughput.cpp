// Requests per second of AddCalculator over keep-alive connections, against a
// minimal Beast server that answers a fixed body, both measured in this run.
// Prints both rates and their ratio. Usage: bench_http_throughput [seconds] [clients]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// Each thread sends its next request only after reading the previous reply, so at most `clients`
// requests are in flight and the rate depends on latency too.
double Measure(uint16_t port, const std::string& request, double seconds, int clients) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            int fd = ConnectLoopback(port);
            if (fd < 0) return;
            while (!stop.load()) {
                if (!SendAll(fd, request)) break;
                if (ReadResponse(fd).status != 200) break;
                ++done;
            }
            close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The flag is read between requests: a reply already awaited is still read and counted before
    // its thread ends.
    stop = true;
    for (auto& t : threads) t.join();
    return static_cast<double>(done.load()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
    // With SIGPIPE ignored, writing to a connection the peer has closed returns an error instead
    // of ending the benchmark.
    signal(SIGPIPE, SIG_IGN);

    // Baseline process.
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        std::string self = argv[0];
        // "build/bench_x" gives "build/". Without a slash, rfind returns npos, npos + 1 wraps to
        // 0, and the bare name is run from the current directory.
        std::string baseline = self.substr(0, self.rfind('/') + 1) + "bench_minimal_beast_server";
        execl(baseline.c_str(), baseline.c_str(), "0", nullptr);
        _exit(127);
    }
    // With the parent's copy of the write end closed, fgets sees end of file if the child dies
    // without printing, instead of blocking forever.
    close(fds[1]);
    char line[64] = {};
    FILE* in = fdopen(fds[0], "r");
    if (!fgets(line, sizeof line, in)) return 1;
    const uint16_t baseline_port = static_cast<uint16_t>(std::atoi(line + 5));

    ServerProcess server;
    const std::string body = JsonRequest("AddCalculator", {"0x140001000", "0x2F0"});
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;

    // Alternate the two to even out machine noise.
    double base = 0, ours = 0;
    for (int round = 0; round < 2; ++round) {
        base += Measure(baseline_port, request, seconds / 2, clients);
        ours += Measure(server.port(), request, seconds / 2, clients);
    }
    kill(pid, SIGTERM);
    // Each sum holds two rates, so half of it is the mean; the ratio below needs no such division.
    std::printf("minimal Beast server: %.0f requests/s\n", base / 2);
    std::printf("tarnwick AddCalculator: %.0f requests/s\n", ours / 2);
    std::printf("ratio: %.2f\n", ours / base);
    return 0;
}

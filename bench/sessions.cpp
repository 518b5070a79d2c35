// Sessions: the cost of a request in a named session against the same
// request in the default session; the throughput of N clients in N sessions
// against one client alone (N = 2 and 4), for a report with some work in it
// (Hashes over 4 MiB) and for a small one (Section); and the small-request
// throughput of one client in the default session, all in the same run.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_timing.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

constexpr int kRequests = 240;  // per measurement, spread over its clients

std::string SmallPe(int index) {
    PeBuilder pe;
    for (int i = 0; i <= index; ++i)
        pe.AddSection(".s" + std::to_string(i), 0x1000u * static_cast<uint32_t>(i + 1), 0x100,
                      0x400 + 0x200u * static_cast<uint32_t>(i), 0x200, 0x60000020);
    return WriteTempFile(pe.Build());
}

std::string HashedPe() {
    constexpr uint32_t kRaw = 4u << 20;
    PeBuilder pe;
    pe.AddSection(".data", 0x1000, kRaw, 0x400, kRaw, 0x40000040);
    Bytes data(kRaw);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    pe.Patch(0x400, data);
    return WriteTempFile(pe.Build(), "hashed.exe");
}

std::string Session(int client) { return "Tarnwick-Session: bench-" + std::to_string(client) + "\r\n"; }

// Requests per second of `clients` clients, each in its own session, making
// kRequests of `interface` between them.
double Throughput(const ServerProcess& server, int clients, const std::string& interface) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < kRequests / clients; ++i) server.Call(interface, {}, Session(c));
        });
    for (std::thread& thread : threads) thread.join();
    return kRequests / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    ServerProcess server({"--max-sessions", "8"});
    const std::string small = SmallPe(3), hashed = HashedPe();

    server.Call("Open", {small});
    server.Call("Open", {small}, Session(0));
    const double alone = MedianMs(201, [&] { server.Call("Section"); });
    const double named = MedianMs(201, [&] { server.Call("Section", {}, Session(0)); });
    std::printf("Section, default session %6.3f ms, named session %6.3f ms, ratio %5.2f\n", alone, named,
                named / alone);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests * 4; ++i) server.Call("Section");
    std::printf("Section in the default session, one client: %8.0f requests/s\n",
                kRequests * 4 / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    for (const auto& [interface, path] : {std::pair{"Hashes", hashed}, std::pair{"Section", small}}) {
        for (int c = 0; c < 4; ++c) server.Call("Open", {path}, Session(c));
        const double one = Throughput(server, 1, interface);
        for (const int clients : {2, 4}) {
            const double many = Throughput(server, clients, interface);
            std::printf("%-7s one client %8.1f requests/s, %d clients in %d sessions %8.1f requests/s, ratio %5.2f\n",
                        interface, one, clients, clients, many, many / one);
        }
    }
    return 0;
}

// Sessions: the cost of a request in a named session against the same
// request in the default session, and 32 clients in 32 sessions against one
// client making as many requests alone, all in the same run.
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

constexpr int kClients = 32, kRequestsEach = 40;

std::string SmallPe(int index) {
    PeBuilder pe;
    for (int i = 0; i <= index; ++i)
        pe.AddSection(".s" + std::to_string(i), 0x1000u * static_cast<uint32_t>(i + 1), 0x100,
                      0x400 + 0x200u * static_cast<uint32_t>(i), 0x200, 0x60000020);
    return WriteTempFile(pe.Build());
}

std::string Session(int client) { return "Tarnwick-Session: bench-" + std::to_string(client) + "\r\n"; }

double WallMs(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    ServerProcess server({"--max-sessions", std::to_string(kClients)});
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) files.push_back(SmallPe(i));

    server.Call("Open", {files[0]});
    server.Call("Open", {files[0]}, Session(0));
    const double alone = MedianMs(201, [&] { server.Call("Section"); });
    const double named = MedianMs(201, [&] { server.Call("Section", {}, Session(0)); });
    std::printf("Section, default session %6.3f ms, named session %6.3f ms, ratio %5.2f\n", alone, named,
                named / alone);

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients * kRequestsEach; ++i) server.Call("Section");
    const double sequential = WallMs(start);

    for (int c = 0; c < kClients; ++c) server.Call("Open", {files[static_cast<size_t>(c % 4)]}, Session(c));
    start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRequestsEach; ++i) server.Call("Section", {}, Session(c));
        });
    for (std::thread& client : clients) client.join();
    const double concurrent = WallMs(start);
    std::printf("%d Section requests: one client alone %8.1f ms, %d clients in %d sessions %8.1f ms, ratio %5.2f\n",
                kClients * kRequestsEach, sequential, kClients, kClients, concurrent, concurrent / sequential);
    return 0;
}

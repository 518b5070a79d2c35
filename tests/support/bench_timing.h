// Timing helpers for the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/in_process_file.h"
#include "support/server_process.h"

namespace tarnwick::test {

// Median milliseconds of `runs` calls of `work`.
template <typename Work>
double MedianMs(int runs, Work&& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Median milliseconds of one interface over HTTP on the shared server, with `path` opened.
inline double TimeOverHttp(const std::string& path, const std::string& interface, int runs) {
    OpenOnShared(path);
    return MedianMs(runs, [&] {
        const HttpResponse reply = Call(interface);
        if (reply.status != 200) std::printf("unexpected status %d\n", reply.status);
    });
}

// Median milliseconds of one handler in this process (no HTTP, no printing), with `path` opened.
inline double TimeInProcess(const std::string& path, const char* interface, int runs,
                            const OpenSettings& settings = {}) {
    InProcessFile file;
    file.settings() = settings;
    file.Call("Open", {path});
    const double ms = MedianMs(runs, [&] {
        if (!file.Call(interface).ok) std::printf("unexpected failure\n");
    });
    file.Call("Close");
    return ms;
}

}  // namespace tarnwick::test

// Timing helpers for the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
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

// Appends random bytes (seeded by `seed`) to the file at `path`, which holds
// `from` bytes, until it holds `to`: the body of a large benchmark file.
inline void AppendRandomBytes(const std::string& path, uint64_t from, uint64_t to, uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    std::mt19937_64 random(seed);
    std::string block(1 << 20, '\0');
    for (uint64_t written = from; written < to;) {
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            const uint64_t value = random();
            std::copy_n(reinterpret_cast<const char*>(&value), 8, &block[i]);
        }
        const uint64_t n = std::min<uint64_t>(block.size(), to - written);
        out.write(block.data(), static_cast<std::streamsize>(n));
        written += n;
    }
}

// Best (least) milliseconds of `runs` calls of `work`: on a shared machine
// the least disturbed run.
template <typename Work>
double BestMs(int runs, Work&& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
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

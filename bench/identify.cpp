// Identify over the Wine DLLs of this machine (Open and Identify over HTTP,
// per file) against pev's `pepack` on the same files, in files per second,
// as a ratio taken in the same run (goal: at least 1.0).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/server_process.h"
#include "support/target_platform.h"

using namespace tarnwick::test;

namespace {

constexpr size_t kMaxFiles = 200;

template <typename Work>
double FilesPerSecond(const std::vector<std::string>& files, Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& file : files) work(file);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(files.size()) / seconds;
}

}  // namespace

int main() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(SystemDllDirectory()))
        if (entry.path().extension() == ".dll") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    if (files.size() > kMaxFiles) files.resize(kMaxFiles);
    if (files.empty()) {
        std::printf("no DLLs in %s\n", SystemDllDirectory().c_str());
        return 1;
    }
    int failures = 0;
    const double ours = FilesPerSecond(files, [&](const std::string& file) {
        failures += Call("Open", {file}).status != 200 || Call("Identify").status != 200;
    });
    const double theirs = FilesPerSecond(files, [](const std::string& file) {
        RunCommand("pepack '" + file + "' > /dev/null 2>&1");
    });
    if (failures) std::printf("%d files failed\n", failures);
    std::printf("Identify (Open + Identify over HTTP) on %zu Wine DLLs: %8.1f files/s\n", files.size(), ours);
    std::printf("pepack on the same files:                          %8.1f files/s\n", theirs);
    std::printf("ratio Identify / pepack (files per second): %.2f (goal >= 1.0)\n", ours / theirs);
    return failures ? 1 : 0;
}

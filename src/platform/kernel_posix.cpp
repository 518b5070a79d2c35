// Kernel services on POSIX systems.
#include "platform/kernel.h"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstdlib>

namespace tarnwick::platform {

uint32_t GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void SleepMs(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

LargeBlock AllocateLargeBlock(size_t bytes) {
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bytes > SIZE_MAX - kHugePage) return {};
    const size_t size = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* data = std::aligned_alloc(kHugePage, size);
    if (!data) return {};
#ifdef MADV_HUGEPAGE
    madvise(data, size, MADV_HUGEPAGE);  // a hint: failures change nothing
#endif
    return {data, size};
}

void GiveBackLargeBlocks(size_t bytes) {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));  // a fixed bound: no longer raised as blocks are freed
#else
    static_cast<void>(bytes);  // other C libraries map large blocks and give them back already
#endif
}

namespace {

std::atomic<bool>* g_running = nullptr;  // the flag StopOnInterrupt clears

// The first SIGINT or SIGTERM resets both to their default action, so that a
// second one of either kind ends the process at once.
void OnInterruptSignal(int) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (g_running) g_running->store(false);
}

}  // namespace

void StopOnInterrupt(std::atomic<bool>& running) {
    g_running = &running;
    struct sigaction action {};
    action.sa_handler = OnInterruptSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StartSockets() { return true; }

void StopSockets() {}

void UseLineBufferedConsole() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

bool ErrorStreamIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace tarnwick::platform

// Kernel services on POSIX systems.
#include "platform/kernel.h"

#include <csignal>
#include <cstdio>
#include <ctime>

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

void InstallInterruptHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND);  // the flag is an unsigned constant
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StartSockets() { return true; }

void StopSockets() {}

void UseLineBufferedConsole() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

}  // namespace tarnwick::platform

// Kernel services on Windows.
#include "platform/kernel.h"

#include <winsock2.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::platform {

uint32_t GetTickCount() { return static_cast<uint32_t>(::GetTickCount()); }

void SleepMs(unsigned milliseconds) { ::Sleep(milliseconds); }

// Large pages need a privilege the server does not ask for.
LargeBlock AllocateLargeBlock(size_t bytes) {
    void* data = std::malloc(bytes);
    return {data, data ? bytes : 0};
}

namespace {

std::atomic<bool>* g_running = nullptr;  // the flag StopOnInterrupt clears

void OnInterruptSignal(int) {
    if (g_running) g_running->store(false);
}

}  // namespace

void StopOnInterrupt(std::atomic<bool>& running) {
    // The C run-time delivers Ctrl+C as SIGINT on a thread of its own and
    // resets the action to the default before it calls the handler.
    g_running = &running;
    std::signal(SIGINT, OnInterruptSignal);
}

bool StartSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void StopSockets() { WSACleanup(); }

void GiveBackLargeBlocks(size_t) {}  // the heap takes blocks over 512 KiB from VirtualAlloc and frees them there

void UseLineBufferedConsole() {
    // The C run-time has no line buffering (_IOLBF means full buffering), so
    // console output goes out unbuffered.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

bool ErrorStreamIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace tarnwick::platform

// Kernel services the server needs: a mutex, a thread, sleeping, a tick
// count and the interrupt handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnwick::platform {

// Unnamed mutex, taken with an infinite wait.
using Mutex = std::mutex;

// Milliseconds since an arbitrary start, as an unsigned 32-bit value that
// wraps after about 49.7 days (monotonic clock).
uint32_t GetTickCount();

void SleepMs(unsigned milliseconds);

// Installs `handler` for the interrupt signal (Ctrl+C) and for SIGTERM. Each
// signal acts once: the handler runs on the first delivery, and the action
// is then reset to the default, so a second Ctrl+C ends the process at once.
// The handler must only touch lock-free atomics.
void InstallInterruptHandler(void (*handler)(int signal_number));

}  // namespace tarnwick::platform

// Kernel services the server needs: the socket layer, a mutex, a thread,
// sleeping, a tick count, the interrupt handler and console output.
//
// Implemented once per platform (kernel_posix.cpp, kernel_win32.cpp).
#pragma once

#include <cstddef>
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

// Asks the system to back the whole 2 MiB pages inside a large heap block
// with huge pages when it touches them (Linux transparent huge pages): far
// fewer page faults for a block that is filled once and freed. A hint only;
// nothing happens where the system has no such advice.
void AdviseHugePages(void* block, size_t bytes);

// Installs `handler` for the interrupt signal (Ctrl+C; on POSIX systems also
// SIGTERM). Each signal acts once: the handler runs on the first delivery,
// and the action is then reset to the default, so a second Ctrl+C ends the
// process at once. The handler must only touch lock-free atomics.
void InstallInterruptHandler(void (*handler)(int signal_number));

// Starts the socket layer (Windows Sockets 2.2; nothing to do elsewhere).
// Returns false when it cannot start. StopSockets undoes a successful start.
bool StartSockets();
void StopSockets();

// Makes console output reach a pipe or terminal line by line, so that a
// supervising process sees each banner and diagnostic line when printed.
void UseLineBufferedConsole();

}  // namespace tarnwick::platform

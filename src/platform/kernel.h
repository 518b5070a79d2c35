// Kernel services the server needs: the socket layer, a mutex, a thread,
// sleeping, a tick count, the interrupt handler and console output.
//
// Implemented once per platform (kernel_posix.cpp, kernel_win32.cpp).
#pragma once

#include <atomic>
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

// A heap block of at least `bytes` bytes (its `size` may be larger), freed
// with std::free; nothing in `data` when the memory is not there. On Linux
// it is aligned to 2 MiB and advised as huge pages (transparent huge pages)
// before anything touches it, so a block that is filled once and freed
// costs one page fault per 2 MiB, not per 4 KiB; elsewhere it is malloc's.
struct LargeBlock {
    void* data = nullptr;
    size_t size = 0;
};
LargeBlock AllocateLargeBlock(size_t bytes);

// Heap blocks of `bytes` and more get pages of their own, given back to the
// system when they are freed (call once, before other threads start): the
// memory of a large reply then leaves the process with the reply. Without
// it, glibc's heap raises that bound to the largest block freed so far
// (up to 32 MiB) and each thread's heap keeps what its replies freed,
// memory that no budget counts. Windows' heap does so for large blocks
// already: nothing to do there.
void GiveBackLargeBlocks(size_t bytes);

// Clears `running` on the interrupt signal (Ctrl+C; on POSIX systems also
// SIGTERM). Each signal acts once: the first delivery clears the flag, and
// the action is then reset to the default, so a second Ctrl+C ends the
// process at once. This seam keeps the one pointer a signal handler needs;
// `running` (lock-free) must outlive the process's serving.
void StopOnInterrupt(std::atomic<bool>& running);

// Starts the socket layer (Windows Sockets 2.2; nothing to do elsewhere).
// Returns false when it cannot start. StopSockets undoes a successful start.
bool StartSockets();
void StopSockets();

// Makes console output reach a pipe or terminal line by line, so that a
// supervising process sees each banner and diagnostic line when printed.
void UseLineBufferedConsole();

// Whether the standard error stream is a terminal (the batch mode's progress
// line is written only there).
bool ErrorStreamIsTerminal();

}  // namespace tarnwick::platform

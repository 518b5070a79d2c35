// A small loader for 64-bit PE DLL files, with the shape of the Windows
// module functions: load a DLL by name, look up an exported function by name,
// unload it, and read the last error code of the calling thread.
//
// A loaded image lives in read-only memory of our own: the headers and each
// section are copied to their relative virtual addresses, and the module
// handle is the base address of that memory. Nothing in the image is ever
// executed: no entry point, no TLS callbacks, no import resolution, no
// relocation. Every read of the DLL's bytes goes through the bounded reader.
//
// Search for a name without a folder separator: the directories given to
// SetDllDirectories in order, then on Linux the current directory and the
// system directory (Wine's 64-bit PE DLLs, where installed), on Windows the
// application's directory, the system directory (GetSystemDirectoryA), the
// Windows directory and the current directory. File names match without
// regard to ASCII case; ".dll" is appended to a name without an extension (a
// trailing dot means "no extension" and is dropped). A name with a separator
// ('/', and on Windows also '\') is a path; its last component is matched
// the same way.
//
// Loading a file that is already loaded returns the same module and counts a
// reference; FreeLibrary unmaps at the last release. The functions may be
// called from any thread; the module table is kept under a mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::loader {

using HMODULE = void*;        // base address of a loaded image
using FARPROC = const void*;  // an address inside a loaded image

// Last-error codes set by the loader (the Windows values).
constexpr uint32_t kErrorAccessDenied = 5;     // the name leaves the --root directory
constexpr uint32_t kErrorInvalidHandle = 6;     // FreeLibrary/GetProcAddress of an unknown handle
constexpr uint32_t kErrorNotEnoughMemory = 8;   // the image could not be mapped
constexpr uint32_t kErrorModNotFound = 126;     // no file matches the name
constexpr uint32_t kErrorProcNotFound = 127;    // no such export, or a forwarder chain that does not end
constexpr uint32_t kErrorInvalidOrdinal = 182;  // a forwarder names an ordinal that is not exported
constexpr uint32_t kErrorBadExeFormat = 193;    // not a valid PE32+ image for x86-64

// The directories searched first, in order (replaces the earlier list).
void SetDllDirectories(const std::vector<std::string>& directories);

// Null on failure, with the thread's last error set.
HMODULE LoadLibraryA(const char* name);

// Exact, case-sensitive export name. A forwarded export is followed into the
// module it names, which is loaded through the same search and stays loaded
// as long as `module` does. Null on failure, with the last error set.
FARPROC GetProcAddress(HMODULE module, const char* name);

// False on failure (an unknown handle), with the last error set.
bool FreeLibrary(HMODULE module);

// The calling thread's last error; the functions above set it only when they fail.
uint32_t GetLastError();
void SetLastError(uint32_t code);

}  // namespace tarnwick::loader

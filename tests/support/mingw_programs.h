// The programs the tests build with the mingw-w64 tool chain, and one call
// that builds them all. Most are linked by GNU ld; the delay-loading and the
// load-configuration programs need the LLVM linker (lld), because GNU ld 2.40
// fills neither data directory slot.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::test::mingw {

// A console program (hello.exe) and a DLL with two exports (lib.dll).
inline constexpr const char* kHelloSource = "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n";
inline constexpr const char* kLibrarySource =
    "__declspec(dllexport) int add(int a, int b) { return a + b; }\n"
    "__declspec(dllexport) int twice(int a) { return 2 * a; }\n";

// fixture.dll exports by name, a forwarder and an ordinal-only export, with
// ordinals above 32767; user.exe imports from it by name and by ordinal.
inline constexpr const char* kFixtureDllSource = "int Alpha(void) { return 1; }\nint Beta(void) { return 2; }\n"
                                                 "int Hidden(void) { return 3; }\n";
inline constexpr const char* kFixtureDef = "LIBRARY fixture.dll\nEXPORTS\n  Alpha @39998\n  Beta @39999\n"
                                           "  Heap = KERNEL32.HeapAlloc @40000\n  Hidden @40001 NONAME\n";
inline constexpr const char* kUserSource = "#include <windows.h>\n__declspec(dllimport) int Alpha(void);\n"
                                           "__declspec(dllimport) int Hidden(void);\n"
                                           "int main(void) { CloseHandle(0); return Alpha() + Hidden(); }\n";

// resources.dll: a version block, a string table and a custom resource type,
// and a table of pointers that needs base relocations.
inline constexpr const char* kResourceScript = R"(1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 1,2,3,4
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "FileDescription", "fixture\0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
STRINGTABLE
BEGIN
  1 "first"
  2 "second"
  17 "seventeen"
END
BLOB MYDATA
BEGIN
  "hello\0"
END
)";
inline constexpr const char* kResourceDllSource = R"(static int value = 5;
int *pointers[] = {&value, &value};
__declspec(dllexport) int get(int i) { return *pointers[i]; }
)";

// tls.exe: a thread-local variable and a TLS callback placed in .CRT$XLB;
// linked with a build id, which gives it a CodeView (RSDS) debug entry.
inline constexpr const char* kTlsSource = R"(#include <windows.h>
#include <stdio.h>
__thread int counter = 3;
static void NTAPI on_attach(PVOID module, DWORD reason, PVOID reserved) {
    (void)module; (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) counter++;
}
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK tls_callback = on_attach;
int main(void) { printf("%d\n", counter); return 0; }
)";

// sockets.exe imports by ordinal only from ws2_32.dll and oleaut32.dll
// (through import libraries made from these .def files), which the import
// hash names through its ordinal tables.
inline constexpr const char* kWinsockDef =
    "LIBRARY ws2_32.dll\nEXPORTS\n  closesocket @3 NONAME\n  WSAStartup @115 NONAME\n  Unlisted @9999 NONAME\n";
inline constexpr const char* kOleAutomationDef = "LIBRARY oleaut32.dll\nEXPORTS\n  SysAllocString @2 NONAME\n";
inline constexpr const char* kSocketsSource = R"(__declspec(dllimport) int closesocket(unsigned long long s);
__declspec(dllimport) int WSAStartup(unsigned short version, void *data);
__declspec(dllimport) int Unlisted(void);
__declspec(dllimport) void *SysAllocString(const unsigned short *text);
int main(void) { return closesocket(0) + WSAStartup(0x202, 0) + Unlisted() + (SysAllocString(0) != 0); }
)";

// delay.exe delay-loads fixture.dll (by name and by ordinal).
inline constexpr const char* kDelaySource = "__declspec(dllimport) int Alpha(void);\n"
                                            "__declspec(dllimport) int Hidden(void);\n"
                                            "int main(void) { return Alpha() + Hidden(); }\n";

// loadcfg.exe carries a load configuration directory of 112 bytes.
inline constexpr const char* kLoadConfigSource = R"(#include <windows.h>
static ULONGLONG cookie = 0x2B992DDFA232ull;
const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    .Size = 112, .TimeDateStamp = 0x12345678, .MajorVersion = 1, .MinorVersion = 2,
    .ProcessHeapFlags = 0x4, .SecurityCookie = (ULONGLONG)&cookie,
};
int main(void) { return (int)(cookie & 1); }
)";

struct BuildResult {
    bool ok = false;
    std::string log;                 // the tools' output when a build failed
    std::vector<std::string> files;  // the programs built, by file name in the folder
};

// Writes the sources into `dir` and builds every program above there.
BuildResult BuildAll(const std::string& dir);

// loadcfg32.exe carries a 32-bit load configuration directory of 72 bytes.
inline constexpr const char* kLoadConfig32Source = R"(#include <windows.h>
static DWORD cookie = 0x2B992DDF;
const IMAGE_LOAD_CONFIG_DIRECTORY32 _load_config_used = {
    .Size = 72, .TimeDateStamp = 0x12345678, .MajorVersion = 1, .MinorVersion = 2,
    .ProcessHeapFlags = 0x4, .SecurityCookie = (DWORD)&cookie,
};
int main(void) { return (int)(cookie & 1); }
)";

// The same sources built as 32-bit (PE32, i386) programs with i686-w64-mingw32:
// hello32.exe, fixture32.dll, user32.exe (imports by ordinal), tls32.exe,
// sockets32.exe (ordinal-only imports the import hash names) and loadcfg32.exe.
BuildResult BuildAll32(const std::string& dir);

// A program or DLL whose resources a script gives: `files` (name, bytes)
// and the script as `stem`.rc written into `dir` (made when missing),
// compiled by windres and linked by gcc with a one-line C file, as
// `stem`.dll when `dll`, else `stem`.exe. The built file's path, or ""
// when a tool failed (kResourceToolsFailed says so). Tests build each once
// per test program.
struct NamedBytes {
    std::string name;
    std::string bytes;
};
std::string BuildWithResources(const std::string& dir, const std::string& stem, const std::string& script,
                               const std::vector<NamedBytes>& files, bool dll);
inline constexpr const char* kResourceToolsFailed =
    "x86_64-w64-mingw32-windres/gcc failed (install-deps.sh installs them)";

}  // namespace tarnwick::test::mingw

/* The program the browser tests open: imports from KERNEL32 and msvcrt,
   two exports, a string table resource (sample.rc) and base relocations. */
#include <stdio.h>
#include <windows.h>

__declspec(dllexport) int answer(void) { return 42; }
__declspec(dllexport) const char* greeting = "hello from the workbench sample";

int main(void) {
    printf("%s %d %lu\n", greeting, answer(), GetTickCount());
    return 0;
}

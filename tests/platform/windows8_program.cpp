// A program that breaks each rule of windows7_test.py once: a function
// that Windows 7 lacks, bound at load time, a PE header that asks for
// Windows 8, and no manifest. The check must name all three.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // a program for Windows 8, whose headers declare what it calls
#include <windows.h>

int main() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return static_cast<int>(now.dwLowDateTime & 1);
}

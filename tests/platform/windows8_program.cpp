// A program that breaks each rule of windows7_test.py once: a function
// that Windows 7 lacks, bound at load time, a PE header that asks for
// Windows 8, and no manifest. The check must name all three.
#include <windows.h>

// mingw's headers declare it whatever the target; declared here anyway so
// that the program does not rest on that.
extern "C" __declspec(dllimport) void WINAPI GetSystemTimePreciseAsFileTime(FILETIME* now);

int main() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return static_cast<int>(now.dwLowDateTime & 1);
}

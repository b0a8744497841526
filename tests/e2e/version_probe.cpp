// What Windows tells a program of its version, for the end-to-end tests of
// the systems the tool supports: one line on standard output,
//
//   <major>.<minor>.<build> <service pack>     e.g. "6.1.7601 Service Pack 1"
//
// Wine chooses the version it reports by the name of the program file
// (HKCU\Software\Wine\AppDefaults\<name>\Version), and Windows from 8.1 on
// (Wine too) by the systems the manifest names: a copy of this program,
// built with one of our programs' manifests and under that program's name,
// is told what that program is told.
#include <windows.h>

#include <cstdio>

int main() {
    OSVERSIONINFOW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    if (!GetVersionExW(&v)) {
        std::fprintf(stderr, "GetVersionExW failed: %lu\n", GetLastError());
        return 1;
    }
    std::printf("%lu.%lu.%lu %ls\n", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber,
                v.szCSDVersion);
    return 0;
}

// How long LinkDelay really waits, and what a polling loop made of it costs
// the processor. Run under Wine or on Windows:
//   link_delay_bench.exe [ROUNDS]
// For each requested wait it prints the mean real wait, its ratio to the
// request, and the processor time of the loop as a share of its real time.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "app/wait.h"

namespace {

double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double ProcessorSeconds() {
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
    std::printf("high-resolution timer: %s\n", mub::LinkDelayHighResolution() ? "yes" : "no");
    for (int32_t us : {10, 1000, 5000}) {
        double cpu0 = ProcessorSeconds(), t0 = Now();
        for (int i = 0; i < rounds; ++i) mub::LinkDelay(us);
        double wall = Now() - t0, cpu = ProcessorSeconds() - cpu0;
        double mean = wall / rounds;
        std::printf("LinkDelay(%5d us): mean %.3f ms, %.2f x the request, processor %.1f%% of one core\n",
                    us, mean * 1e3, mean / (us * 1e-6), 100.0 * cpu / wall);
    }
    return 0;
}

// How long the tool's window takes to answer: every INTERVAL ms for SECONDS,
// a WM_NULL sent with SendMessageTimeout to the window of the caption, timed
// from the send to its return. Prints one line of percentiles:
//   responsiveness_probe.exe CAPTION SECONDS [INTERVAL_MS]
//   samples N p50 X ms p90 X ms p99 X ms max X ms timeouts N
#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// The caption as the command line has it, in UTF-16: the ANSI argv would
// hold it in the system's code page.
std::wstring CaptionArgument() {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::wstring caption = args && count > 1 ? args[1] : L"";
    if (args) LocalFree(args);
    return caption;
}

double Percentile(std::vector<double> sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: responsiveness_probe CAPTION SECONDS [INTERVAL_MS]\n");
        return 2;
    }
    HWND window = FindWindowW(nullptr, CaptionArgument().c_str());
    if (!window) {
        std::fprintf(stderr, "no window of that caption\n");
        return 1;
    }
    const double seconds = std::atof(argv[2]);
    const double interval = argc > 3 ? std::atof(argv[3]) : 10.0;
    timeBeginPeriod(1);
    std::vector<double> latencies;
    int timeouts = 0;
    const double end = NowMs() + seconds * 1000.0;
    // Until the end, however long each answer takes: a window that holds
    // every message for longer than the interval gets fewer samples.
    for (double next = NowMs(); NowMs() < end; next += interval) {
        while (NowMs() < next) Sleep(1);
        DWORD_PTR result = 0;
        double t0 = NowMs();
        if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result)) ++timeouts;
        latencies.push_back(NowMs() - t0);
    }
    timeEndPeriod(1);
    std::sort(latencies.begin(), latencies.end());
    std::printf("samples %zu p50 %.2f ms p90 %.2f ms p99 %.2f ms max %.2f ms timeouts %d\n",
                latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.9),
                Percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back(), timeouts);
    return 0;
}

// Ends the test program when a call has not returned by its deadline: a
// close or an open that hangs would otherwise hold the run until ctest's
// time-out, with no word of the case that hung. The program ends at once,
// without unwinding, since the hung call still holds its thread.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace mub::test {

class Watchdog {
public:
    Watchdog(std::string what, int deadlineMs)
        : what_(std::move(what)), deadlineMs_(deadlineMs), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(deadlineMs_), [&] { return done_; }))
            return;
        std::fprintf(stderr, "no return within %d ms: %s\n", deadlineMs_, what_.c_str());
        std::fflush(stderr);
#ifdef _WIN32
        TerminateProcess(GetCurrentProcess(), 4);
#else
        std::_Exit(4);
#endif
    }

    std::string what_;
    int deadlineMs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace mub::test

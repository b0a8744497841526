// What every real shell's delayUntil must do, checked against its real
// clock and a real second thread: the wait ends when what it waits for has
// come, not at its end; a wake that comes just as the wait begins is never
// lost; and with nothing coming it lasts its whole time. The shell's tests
// hand over how to wait and how the other thread makes the condition true
// and wakes the wait (for the console's shell, the receive buffer's append).
//
// The spans are far apart (a wait of seconds, or of 400 ms, against a wake
// after tens of milliseconds, or at once), so that what they tell is the way
// the wait ended, not how fast the machine is.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace mub::test {

using DelayUntilFn = std::function<bool(int32_t, const std::function<bool()>&)>;
// Makes the condition true (the bytes arrive) and wakes the wait, from the
// thread that calls it.
using ArriveFn = std::function<void()>;

inline double SecondsOf(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline void ExpectWaitEndsAtTheArrival(const DelayUntilFn& delayUntil, const ArriveFn& arrive,
                                       const std::function<bool()>& arrived) {
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        arrive();
    });
    bool ready = false;
    double s = SecondsOf([&] { ready = delayUntil(10000000, arrived); });
    later.join();
    EXPECT_TRUE(ready);
    EXPECT_LT(s, 5.0) << "the wait slept past the arrival";
}

inline void ExpectNoLostWake(const DelayUntilFn& delayUntil, const ArriveFn& arrive,
                             const std::function<bool()>& arrived,
                             const std::function<void()>& reset) {
    // The other thread arrives at once, racing the wait's first look.
    int late = 0, unready = 0;
    for (int round = 0; round < 200; ++round) {
        reset();
        std::thread now(arrive);
        bool ready = false;
        double s = SecondsOf([&] { ready = delayUntil(400000, arrived); });
        now.join();
        if (!ready) ++unready;
        if (s >= 0.2) ++late;
    }
    EXPECT_EQ(unready, 0);
    EXPECT_EQ(late, 0) << "a wake that came as the wait began was lost";
}

inline void ExpectWaitLastsItsTimeWhenNothingComes(const DelayUntilFn& delayUntil) {
    bool ready = true;
    double s = SecondsOf([&] { ready = delayUntil(30000, [] { return false; }); });
    EXPECT_FALSE(ready);
    EXPECT_GE(s, 0.029);
    // Ready from the start: no wait at all, even a long one.
    s = SecondsOf([&] { ready = delayUntil(10000000, [] { return true; }); });
    EXPECT_TRUE(ready);
    EXPECT_LT(s, 5.0);
}

}  // namespace mub::test

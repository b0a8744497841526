// Time for the transports that drive the loader: real time for the
// command-line emulator and the stand-in library, a virtual clock for tests,
// in which waiting costs nothing.
#pragma once

#include <chrono>
#include <cstdint>

namespace mub::emu {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t NowUs() = 0;
    // Returns at tUs or soon after (at once when tUs has passed).
    virtual void SleepUntilUs(uint64_t tUs) = 0;
};

// Microseconds since construction, on the monotonic clock.
class SteadyClock : public Clock {
public:
    uint64_t NowUs() override;
    void SleepUntilUs(uint64_t tUs) override;

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class VirtualClock : public Clock {
public:
    uint64_t NowUs() override { return now_; }
    void SleepUntilUs(uint64_t tUs) override {
        if (tUs > now_) now_ = tUs;
    }
    void AdvanceUs(uint64_t us) { now_ += us; }

private:
    uint64_t now_ = 0;
};

}  // namespace mub::emu

#include "tools/emulator/clock.h"

#include <thread>

namespace mub::emu {

uint64_t SteadyClock::NowUs() {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Sleeps come in whole milliseconds on Windows, and may end early or late
// by one: sleep for all but the last two, then yield until the instant.
void SteadyClock::SleepUntilUs(uint64_t tUs) {
    for (uint64_t now = NowUs(); now < tUs; now = NowUs()) {
        uint64_t left = tUs - now;
        if (left > 2000)
            std::this_thread::sleep_for(std::chrono::microseconds(left - 2000));
        else
            std::this_thread::yield();
    }
}

}  // namespace mub::emu

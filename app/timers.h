// The thread timers of the window: the clock's and the link's reply timer.
#pragma once

#include <windows.h>

#include <cstdint>

namespace mub {

// A periodic timer of the thread that starts it (SetTimer without a window).
class ThreadTimer {
public:
    // No effect while the timer runs.
    void start(UINT milliseconds, TIMERPROC tick);
    // The tick routine of later restarts, without starting the timer.
    void bind(TIMERPROC tick) { tick_ = tick; }
    // The next tick comes a full interval later.
    void restart(UINT milliseconds);
    void stop();
    bool running() const { return id_ != 0; }

private:
    UINT_PTR id_ = 0;
    TIMERPROC tick_ = nullptr;
};

// The time-out of the link's waits for an answer: it fires a given time
// after its last restart and every interval after that, on the thread that
// restarted it. A transfer restarts it for every block; setting a system
// timer is a call into the system each time, so a restart that comes while
// the system timer runs on this thread and ticks no later than the new end
// only moves the end, and a tick that comes before the end sets the system
// timer again for what is left of it.
class ReplyTimer {
public:
    void bind(TIMERPROC tick) { timer_.bind(tick); }
    void restart(UINT milliseconds);
    // From the tick of system timer id: whether the time is out.
    bool ticked(UINT_PTR id);

private:
    void arm(UINT milliseconds, int64_t now);
    ThreadTimer timer_;
    DWORD thread_ = 0;
    UINT interval_ = 0;
    UINT armedMs_ = 0;
    int64_t endUs_ = 0;
    int64_t nextTickUs_ = 0;
};

}  // namespace mub

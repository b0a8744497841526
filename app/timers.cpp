#include "app/timers.h"

#include "app/wait.h"

namespace mub {

void ThreadTimer::start(UINT milliseconds, TIMERPROC tick) {
    if (id_) return;
    tick_ = tick;
    id_ = SetTimer(nullptr, 0, milliseconds, tick);
}

void ThreadTimer::restart(UINT milliseconds) {
    // A running timer is set anew under its own number, which replaces it
    // (the next tick a full interval later) in one call instead of a kill
    // and a set: the transfer restarts it for every block.
    if (id_) {
        UINT_PTR got = SetTimer(nullptr, id_, milliseconds, tick_);
        if (got == id_) return;
        // A system that made another timer instead: that one goes too.
        if (got) KillTimer(nullptr, got);
    }
    stop();
    start(milliseconds, tick_);
}

void ThreadTimer::stop() {
    if (id_) KillTimer(nullptr, id_);
    id_ = 0;
}

void ReplyTimer::arm(UINT milliseconds, int64_t now) {
    timer_.restart(milliseconds);
    thread_ = GetCurrentThreadId();
    armedMs_ = milliseconds;
    nextTickUs_ = now + 1000LL * milliseconds;
}

void ReplyTimer::restart(UINT milliseconds) {
    const int64_t now = NowUs();
    interval_ = milliseconds;
    endUs_ = now + 1000LL * milliseconds;
    if (timer_.running() && thread_ == GetCurrentThreadId() && nextTickUs_ <= endUs_) return;
    arm(milliseconds, now);
}

bool ReplyTimer::ticked(UINT_PTR id) {
    // A timer left on the thread of an earlier run (a thread's timer can
    // only be ended on that thread): it goes now and times out nothing.
    if (GetCurrentThreadId() != thread_) {
        KillTimer(nullptr, id);
        return false;
    }
    const int64_t now = NowUs();
    // A tick within a timer's granularity of the end is the end.
    constexpr int64_t GRANULARITY_US = 1000;
    if (now + GRANULARITY_US < endUs_) {
        arm(static_cast<UINT>((endUs_ - now + 999) / 1000), now);
        return false;
    }
    endUs_ = now + 1000LL * interval_;
    if (armedMs_ != interval_)
        arm(interval_, now);
    else
        nextTickUs_ = now + 1000LL * interval_;
    return true;
}

}  // namespace mub

#include "app/wait.h"

#include <windows.h>

#include <atomic>
#include <deque>

#include "base/handles_win.h"

namespace mub {
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// 0 unknown, 1 high resolution available, 2 not available. The variable
// MUB_LINK_DELAY_PLAIN_TIMER=1 makes it 2 from the start, so that the path
// of systems without the high-resolution timer can be measured anywhere.
std::atomic<int> g_highResolution{[] {
    char value[4] = {};
    DWORD n = GetEnvironmentVariableA("MUB_LINK_DELAY_PLAIN_TIMER", value, sizeof value);
    return n == 1 && value[0] == '1' ? 2 : 0;
}()};

// An unnamed one-shot timer with automatic reset. The high-resolution kind
// keeps a 1 ms wait at 1 ms instead of the default tick of 15.6 ms; systems
// without it refuse the flag, and then the plain kind serves.
HANDLE CreateOneShotTimer() {
    if (g_highResolution.load() != 2) {
        HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
        if (t) {
            g_highResolution.store(1);
            return t;
        }
        g_highResolution.store(2);
    }
    return CreateWaitableTimerA(nullptr, FALSE, nullptr);
}

// When this thread last looked at its queue: a short wait that comes
// sooner after the look than this leaves the queue alone. A look is a call
// into the system, and a transfer makes two short waits a block within a
// fraction of a millisecond of the wait for the block's write, which serves
// the queue throughout; a message waits at most this long more.
constexpr int64_t QUEUE_LOOK_INTERVAL_US = 1000;
thread_local int64_t g_lastLookUs = 0;

void DispatchPendingMessages() {
    MSG msg;
    // A waiting WM_QUIT stays in the queue for the loop that owns it.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE) && msg.message != WM_QUIT) {
        if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) break;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    g_lastLookUs = NowUs();
}

// The timers of a thread's waits, made at first use and kept: the waits
// come a thousand a second while a run polls, and making and releasing a
// timer for each would be most of what they cost the system. A wait can
// run inside another one's message dispatch (a second press of a button),
// so every depth of nesting has a timer of its own: re-arming the outer
// wait's timer would leave that wait without its end.
class NestedTimers {
public:
    HANDLE enter() {
        if (depth_ == timers_.size()) timers_.emplace_back(CreateOneShotTimer());
        return timers_[depth_++].get();
    }
    void leave() { --depth_; }

private:
    std::deque<ScopedHandle> timers_;
    size_t depth_ = 0;
};

class TimerOfThisWait {
public:
    TimerOfThisWait() : timer_(Timers().enter()) {}
    ~TimerOfThisWait() { Timers().leave(); }
    TimerOfThisWait(const TimerOfThisWait&) = delete;
    TimerOfThisWait& operator=(const TimerOfThisWait&) = delete;
    HANDLE get() const { return timer_; }

private:
    static NestedTimers& Timers() {
        thread_local NestedTimers timers;
        return timers;
    }
    HANDLE timer_;
};

// Short waits run on a budget of one a millisecond, of which a few may be
// saved up: while there is budget, a short wait serves the pending messages
// and is done; without, it lasts a whole LINK_DELAY_SHORTEST_US. So a loop
// of short waits and quick calls (polling a bridge that has no device) stays
// paced at a thousand rounds a second, while one whose calls take their time
// on the line (a transfer: two short waits a block) never waits for them.
constexpr double SHORT_WAITS_SAVED = 4;

bool ShortWaitDone(int32_t microseconds) {
    thread_local double budget = SHORT_WAITS_SAVED;
    thread_local int64_t lastUs = NowUs();
    const int64_t start = NowUs();
    budget += static_cast<double>(start - lastUs) / LINK_DELAY_SHORTEST_US;
    if (budget > SHORT_WAITS_SAVED) budget = SHORT_WAITS_SAVED;
    lastUs = start;
    // Either way the wait spends one from the budget; a stretched one earns
    // it back while it lasts.
    budget -= 1;
    if (budget < 0) return false;
    if (start - g_lastLookUs >= QUEUE_LOOK_INTERVAL_US) DispatchPendingMessages();
    while (NowUs() - start < microseconds) SwitchToThread();
    return true;
}

// The wake of LinkDelayUntil: one auto-reset event for the program, made
// at first use and kept. A wake that no wait consumes only makes the next
// wait look at its condition once more.
HANDLE ArrivalEvent() {
    static const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return event;
}

// Waits on the armed one-shot timer and, when given, the wake event,
// dispatching the thread's input meanwhile; ends when the timer fires or
// ready holds after a wake or a dispatch. Returns whether ready held.
bool WaitOnTimer(HANDLE timer, int32_t microseconds, HANDLE wake,
                 const std::function<bool()>* ready) {
    // Arm: relative due time in units of 100 ns
    LARGE_INTEGER due;
    due.QuadPart = -10LL * microseconds;
    SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
    HANDLE handles[2] = {timer, wake};
    const DWORD count = wake ? 2 : 1;
    DWORD r;
    bool done = false;
    for (;;) {
        // Wait on the timer (and the wake), waking for every kind of input
        r = MsgWaitForMultipleObjects(count, handles, FALSE, INFINITE, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0 + count) {
            // Input came first: serve it and wait again
            DispatchPendingMessages();
            if (ready && (done = (*ready)())) break;
            continue;
        }
        if (wake && r == WAIT_OBJECT_0 + 1) {
            if ((done = (*ready)())) break;
            continue;
        }
        // The timer fired (or the wait failed, which must not spin)
        if (ready) done = (*ready)();
        break;
    }
    // A wait that failed or ended early leaves the timer armed; the next
    // wait re-arms it.
    if (r != WAIT_OBJECT_0) CancelWaitableTimer(timer);
    return done;
}

// Without a timer the wait still lasts and still serves messages.
bool WaitOnTickCount(int32_t microseconds, HANDLE wake, const std::function<bool()>* ready) {
    DWORD end = GetTickCount() + static_cast<DWORD>(microseconds / 1000) + 1;
    HANDLE handles[1] = {wake};
    while (static_cast<int32_t>(end - GetTickCount()) > 0) {
        MsgWaitForMultipleObjects(wake ? 1 : 0, handles, FALSE, end - GetTickCount(), QS_ALLINPUT);
        DispatchPendingMessages();
        if (ready && (*ready)()) return true;
    }
    return ready && (*ready)();
}

}  // namespace

void LinkDelay(int32_t microseconds) {
    if (microseconds < LINK_DELAY_SHORTEST_US) {
        if (ShortWaitDone(microseconds)) return;
        microseconds = LINK_DELAY_SHORTEST_US;
    }
    TimerOfThisWait thisWait;
    HANDLE timer = thisWait.get();
    if (!timer) {
        WaitOnTickCount(microseconds, nullptr, nullptr);
        return;
    }
    WaitOnTimer(timer, microseconds, nullptr, nullptr);
}

bool LinkDelayUntil(int32_t microseconds, const std::function<bool()>& ready) {
    if (ready()) return true;
    HANDLE wake = ArrivalEvent();
    TimerOfThisWait thisWait;
    HANDLE timer = thisWait.get();
    if (!timer) return WaitOnTickCount(microseconds, wake, &ready);
    return WaitOnTimer(timer, microseconds, wake, &ready);
}

void WakeLinkDelay() {
    if (HANDLE event = ArrivalEvent()) SetEvent(event);
}

int64_t NowUs() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart / frequency * 1000000 + c.QuadPart % frequency * 1000000 / frequency;
}

void WaitServingMessages(HANDLE event) {
    if (MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1)
        DispatchPendingMessages();
    else
        g_lastLookUs = NowUs();  // it would have ended for any input
}

bool LinkDelayHighResolution() {
    if (g_highResolution.load() == 0) {
        HANDLE t = CreateOneShotTimer();
        if (t) CloseHandle(t);
    }
    return g_highResolution.load() == 1;
}

}  // namespace mub

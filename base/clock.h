// The run's clock: every wait of the link's procedures, the reply timer,
// the tick counts, and when an input was made. The window serves its
// messages within each wait (a press of a button runs there); the console
// program serves the stop it was asked for; tests run the clock in memory,
// so that a wait of two seconds takes no time.
#pragma once

#include <cstdint>
#include <functional>

namespace mub {

class RunClock {
public:
    virtual ~RunClock() = default;

    // LinkDelay: at least the given number of microseconds, dispatching the
    // calling thread's messages meanwhile.
    virtual void delay(int32_t microseconds) = 0;
    // A delay of at most the given microseconds that ends as soon as ready
    // holds: tested at the start, after the messages dispatched meanwhile,
    // and whenever bytesArrived is called. Returns whether ready held. So a
    // wait for the line sleeps until its bytes come instead of waking every
    // millisecond to look.
    virtual bool delayUntil(int32_t microseconds, const std::function<bool()>& ready) = 0;
    // From any thread (a line's listening thread): what a delayUntil waits
    // for may have come. Never blocks for long; may be called with the
    // caller's own lock held, so ready must not be evaluated under a lock
    // that this call takes.
    virtual void bytesArrived() = 0;
    // ReplyTimer: stopped, then started with the new interval, so that its
    // next tick comes a full interval later. A tick sets the reply time-out
    // flag; ticks come only while messages are dispatched, that is inside
    // delay.
    virtual void restartReplyTimer(uint32_t milliseconds) = 0;
    virtual bool replyTimedOut() = 0;
    virtual void clearReplyTimedOut() = 0;

    // Milliseconds of the system tick count.
    virtual uint32_t tickCount() = 0;
    // Microseconds of a steady clock of fine resolution, for spans shorter
    // than the tick count can tell apart (a frame's time on the line).
    virtual uint64_t nowUs() = 0;
    // Whether the input now being served (a press of a button or of F8)
    // was made at or before the given tick count: a press that waited in
    // the queue while the thread was busy (a beep holds it) is served later
    // than it was made. False where input never waits to be served.
    virtual bool inputMadeBy(uint32_t tick) = 0;
};

}  // namespace mub

// LinkDelay: the one wait of the program. Every long procedure waits only
// through it, and it keeps dispatching the calling thread's messages, which
// is how the window stays alive during long work on the window thread and
// how a second press of a command button can stop the first.
#pragma once

#include <cstdint>
#include <functional>

namespace mub {

// Returns after at least the given number of microseconds. A wait shorter
// than LINK_DELAY_SHORTEST_US exists to let pending messages run: it serves
// them and ends, but no more than about one a millisecond does so; the
// others last LINK_DELAY_SHORTEST_US, so that a loop made of them does not
// keep a core busy, while a loop that also talks to the machine runs at the
// line's speed.
void LinkDelay(int32_t microseconds);

constexpr int32_t LINK_DELAY_SHORTEST_US = 1000;

// LinkDelay of at most the given microseconds that ends as soon as ready
// holds: tested at the start, after the messages dispatched meanwhile, and
// at every WakeLinkDelay. Returns whether ready held. The thread sleeps in
// between: nothing wakes it but its messages, the end, and the wake.
bool LinkDelayUntil(int32_t microseconds, const std::function<bool()>& ready);
// From any thread: a LinkDelayUntil looks at its condition again. Cheap
// enough for a listening thread to call at every delivery.
void WakeLinkDelay();

// Whether LinkDelay got a high-resolution timer from the system (otherwise
// waits are rounded up to the system's timer tick).
bool LinkDelayHighResolution();

}  // namespace mub

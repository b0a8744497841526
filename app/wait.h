// LinkDelay: the one wait of the program. Every long procedure waits only
// through it, and it keeps dispatching the calling thread's messages, which
// is how the window stays alive during long work on the window thread and
// how a second press of a command button can stop the first.
#pragma once

#include <cstdint>

namespace mub {

// Returns after at least the given number of microseconds. Waits shorter
// than LINK_DELAY_SHORTEST_US last that long: the short waits between link
// attempts exist to let pending messages run, and a loop of them must not
// keep a core busy.
void LinkDelay(int32_t microseconds);

constexpr int32_t LINK_DELAY_SHORTEST_US = 1000;

// Whether LinkDelay got a high-resolution timer from the system (otherwise
// waits are rounded up to the system's timer tick).
bool LinkDelayHighResolution();

}  // namespace mub

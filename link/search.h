// The connection's search for a machine, as a transport's way of reaching
// one (Channel::reach) takes part in it: what it may say, how long it may
// go on, and the probe that asks whether the loader is there.
#pragma once

#include <cstdint>
#include <string>

#include "link/link.h"

namespace mub {

// A search of the caller's own (bounded, or without end) rests this long
// after each round of the ports and each bridge that has no device, so that
// waiting for a machine costs the processor nothing.
constexpr int32_t SEARCH_REST_US = 50000;

struct Search {
    Link& link;
    Shell& shell;
    RunState& run;
    // Cleared once an error has been reported, so that the polls after it
    // stay silent; set again when a machine is found.
    bool linkUp = true;
    // When the search began, for a search with a bound of its own.
    uint32_t startMs = 0;
    // The baud box's entry as the search began.
    int baudIndex = -1;
    // Where a transport's search has got to: the place (a port) it tried
    // last and how many it has tried.
    int place = 0;
    int attempts = 0;
    // The machine that the pass before reached was lost during the
    // handshake; the transport counts that as an attempt of its search.
    bool linkLost = false;

    bool active() const { return run.OperationActive; }
    void say(const char* text);
    uint32_t send(const std::string& bytes) { return LinkSendKeepingStatus(link, bytes); }
    bool searchBounded() const { return link.searchLimitMs > 0; }
    bool ownSearch() const { return link.searchLimitMs != SEARCH_AS_WINDOW; }
    bool searchOver();
    // The end of a search that found nobody, as the window's scan ends
    // after its last port; always false. A stop that came meanwhile ends
    // it without a word.
    bool giveUp();
};

enum class ProbeResult { TAG, SEND_FAILED, NO_TAG };

// Probes until the loader answers with the tag, the operator stops, the
// send fails, maxProbes have gone unanswered (0: no limit), or the search's
// bound has passed.
ProbeResult Probe(Search& s, int maxProbes);

// The selected entry of the baud list as a rate; 0 for none.
int32_t RateOf(int baudIndex);

}  // namespace mub

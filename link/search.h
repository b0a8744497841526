// The connection's search for a machine: which places of the line it opens
// and how often, what it says meanwhile, when it gives up, and the probe
// that asks whether the loader is there. The line is a channel's table of
// operations (link/channel.h); reaching a machine over it is this.
//
// Three ways, one for each kind of front end and line:
//   SCAN_PORTS  the window's COM ports: the configured port, then COM1 to
//               COM255 and round again, a port that answers becoming the
//               configured one; a port that is not there is a step
//   OWN_PORT    the configured port alone (the console's port, tty or
//               network server): the port first, then once in each of the
//               scan's two rounds, or as long as the caller's bound
//   BRIDGE      the bridge connected again on every pass until it has a
//               device, then the machine behind it probed without limit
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
    RunClock& clock;
    RunState& run;
    // Cleared once an error has been reported, so that the polls after it
    // stay silent; set again when a machine is found.
    bool linkUp = true;
    // When the search began, for a search with a bound of its own.
    uint32_t startMs = 0;
    // The baud box's entry as the search began.
    int baudIndex = -1;
    // Where the search has got to: the place (a port) it tried last and
    // how many it has tried.
    int place = 0;
    int attempts = 0;
    // The machine that the pass before reached was lost during the
    // handshake: that counts as an attempt of the search.
    bool linkLost = false;
    // The system's words for the failure of a port this search met (one
    // that is there and could not be opened, or a line lost), for the
    // run's record; empty when it met none.
    std::string portFailure = {};

    bool active() const { return run.OperationActive; }
    void say(const char* text);
    uint32_t send(const std::string& bytes) { return LinkSendKeepingStatus(link, bytes); }
    bool searchBounded() const { return link.searchLimitMs > 0; }
    bool ownSearch() const { return link.searchLimitMs != SEARCH_AS_WINDOW; }
    bool searchOver();
    // The end of a search that found nobody, as the window's scan ends
    // after its last port: not_found, or port_error when a port failed on
    // the way; always false. A stop that came meanwhile ends it without a
    // word.
    bool giveUp();
};

// One pass of the search in the link's way: true once a machine answered
// the probe (or a stop came), with search.linkUp set when the stages after
// it may talk to the machine; false only when the search must end (after
// its text and box).
bool ReachMachine(Search& s);

// Bytes read as text: up to the first zero byte. Nothing received is never
// the tag, not even when the deployment file names none.
bool IsTag(const std::string& received, const std::string& tag);

enum class ProbeResult { TAG, SEND_FAILED, NO_TAG };

// Probes until the loader answers with the tag, the operator stops, the
// send fails, maxProbes have gone unanswered (0: no limit), or the search's
// bound has passed.
ProbeResult Probe(Search& s, int maxProbes);

}  // namespace mub

#include "link/search.h"

#include <algorithm>

#include "link/connect.h"
#include "link/link_texts.h"

namespace mub {
namespace {

constexpr size_t TAG_SIZE = 4;
// A port gets as many probes as fit into this long (100 probes of a
// receive's 21 ms first wait) before the scan moves on, so that a visit to
// a port where nobody answers lasts as long whatever the line; the scan
// gives up after twice the number of ports.
constexpr int32_t PORT_VISIT_US = 100 * 21000;
constexpr int LAST_PORT = 255;
constexpr int MAX_ATTEMPTS = 2 * LAST_PORT;
// The window's search on one port alone: the port first, then once in
// each of the scan's two rounds.
constexpr int OWN_PORT_VISITS = 1 + MAX_ATTEMPTS / LAST_PORT;
// A bridge without its device is asked again this much later: a machine
// plugged in is still found within a fiftieth of a second, as an operator
// sees it at once, and the search costs the processor next to nothing.
constexpr int32_t ABSENT_DEVICE_PACE_US = 16000;

// The failure of a port that is there, kept for the run's record.
void NoteFailure(Search& s) {
    const std::string text = s.link.channel.lastSystemError();
    if (!text.empty()) s.portFailure = text;
}

// Opens the port and probes it; true when the machine answered there. A
// port that is not there is a step of a scan, and the failure of the one
// port a search of one port has.
bool TryPort(Search& s, const std::string& port, bool scan) {
    const LineOpen opened = s.link.channel.open(PortNumberOf(port), RateOf(s.baudIndex));
    if (opened == LineOpen::ABSENT && scan) return false;
    if (opened == LineOpen::ABSENT || opened == LineOpen::FAILED) {
        NoteFailure(s);
        return false;
    }
    if (s.linkUp && s.active()) {
        if (opened == LineOpen::FAULTY) {
            s.say(kMsgPortError);
            s.linkUp = false;
        } else {
            s.say(kMsgConnecting);
        }
    }
    if (opened != LineOpen::OPEN || !s.active()) return false;
    s.linkUp = true;
    const int probes = std::max(1, PORT_VISIT_US / s.link.channel.receiveWaitUs());
    if (Probe(s, probes) != ProbeResult::TAG) {
        // The line lost while it was probed.
        NoteFailure(s);
        return false;
    }
    s.link.configuredPort = port;
    // A tag that arrives after a stop leaves the stop's text in place.
    if (s.active()) s.say(kMsgDeviceFound);
    return true;
}

bool NextPort(Search& s, std::string* port) {
    if (s.place >= LAST_PORT) {
        s.place = 0;
        if (s.ownSearch()) s.clock.delay(SEARCH_REST_US);
    }
    ++s.place;
    *port = "COM" + std::to_string(s.place);
    if (s.ownSearch() ? !s.searchOver() : ++s.attempts < MAX_ATTEMPTS) return true;
    return s.giveUp();
}

bool NextVisit(Search& s) {
    if (s.ownSearch()) {
        s.clock.delay(SEARCH_REST_US);
        if (!s.searchOver()) return true;
    } else if (++s.attempts < OWN_PORT_VISITS) {
        return true;
    }
    return s.giveUp();
}

// The ports of a line, each opened and probed in its turn, until one
// answers with the tag, the attempts are used up, or the search's own bound
// has passed. When a later stage loses the link, the next pass goes on from
// where it got to, as the bridge is polled again.
bool ReachOverPorts(Search& s, bool scan) {
    std::string port = s.link.configuredPort;
    auto next = [&] { return scan ? NextPort(s, &port) : NextVisit(s); };
    // The machine found on the pass before was lost on the way: that was an
    // attempt of the search like any other, so that a line that is lost
    // again and again does not hold the search for ever.
    if (s.linkLost) {
        s.linkLost = false;
        NoteFailure(s);
        if (!next()) return false;
    }
    while (s.active()) {
        s.clock.delay(PASS_WAIT_US);
        if (!s.active()) break;
        if (TryPort(s, port, scan)) break;
        if (!next()) return false;
    }
    return true;
}

// The bridge is connected again on every pass, without a disconnect
// between, until it answers; then the machine behind it is probed without
// limit.
bool ReachOverBridge(Search& s) {
    if (s.searchOver()) return s.giveUp();
    const LineOpen opened = s.link.channel.open(0, RateOf(s.baudIndex));
    const uint32_t status = s.link.channel.lineStatus();
    s.run.LinkStatus = status;
    if (opened != LineOpen::OPEN && s.linkUp && s.active()) {
        s.say(status == LINK_NO_DEVICE       ? kMsgUsbNoDevice
              : status == LINK_DEVICE_IN_USE ? kMsgUsbDeviceInUse
                                             : kMsgUsbOtherError);
        s.linkUp = false;
    }
    if (opened != LineOpen::OPEN && s.active())
        s.clock.delay(s.ownSearch() ? SEARCH_REST_US : ABSENT_DEVICE_PACE_US);
    if (opened == LineOpen::OPEN && s.active()) {
        s.say(kMsgDeviceFound);
        s.linkUp = true;
        // A machine that never answered within the bound: what the
        // window's polling would go on probing for ever.
        if (Probe(s, 0) == ProbeResult::NO_TAG && s.searchOver()) return s.giveUp();
    }
    return true;
}

}  // namespace

bool IsTag(const std::string& received, const std::string& tag) {
    return !received.empty() && received.substr(0, received.find('\0')) == tag;
}

void Search::say(const char* text) { link.seat.say(text); }

bool Search::searchOver() {
    return searchBounded() &&
           clock.tickCount() - startMs >= static_cast<uint32_t>(link.searchLimitMs);
}

bool Search::giveUp() {
    const Reason reason = portFailure.empty() ? Reason::NOT_FOUND : Reason::PORT_ERROR;
    // The search's own, not what the last port it tried said.
    link.report.systemError(portFailure);
    if (active())
        SayFailure(link, reason, kMsgScanTimedOut, kMsgScanTimedOut);
    else
        link.report.fail(reason);
    return false;
}

bool ReachMachine(Search& s) {
    switch (s.link.reach) {
    case Reach::SCAN_PORTS: return ReachOverPorts(s, true);
    case Reach::OWN_PORT: return ReachOverPorts(s, false);
    case Reach::BRIDGE: break;
    }
    return ReachOverBridge(s);
}

ProbeResult Probe(Search& s, int maxProbes) {
    for (int i = 0; (maxProbes == 0 || i < maxProbes) && s.active() && !s.searchOver(); ++i) {
        s.clock.delay(PASS_WAIT_US);
        if (!s.active()) break;
        uint32_t status = s.send(std::string(1, static_cast<char>(PROBE_BYTE)));
        if (status != 0 && s.active()) {
            s.say(kMsgProbeSendFailed);
            s.linkUp = false;
            return ProbeResult::SEND_FAILED;
        }
        if (IsTag(LinkReceive(s.link, TAG_SIZE, true), s.link.deviceTag)) {
            s.link.report.machineAnswered(s.clock.tickCount());
            return ProbeResult::TAG;
        }
    }
    return ProbeResult::NO_TAG;
}

}  // namespace mub

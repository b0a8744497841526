#include "link/connect.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/resource_ids.h"
#include "link/link_texts.h"

namespace mub {
namespace {

// The short waits between attempts exist to let pending messages run.
constexpr int32_t PASS_WAIT_US = 10;
// A bridge without its device is asked again this much later: a machine
// plugged in is still found within a fiftieth of a second, as an operator
// sees it at once, and the search costs the processor next to nothing.
constexpr int32_t ABSENT_DEVICE_PACE_US = 16000;
constexpr size_t TAG_SIZE = 4;
// Over COM a port gets this many probes before the scan moves on, and the
// scan gives up after twice the number of ports.
constexpr int COM_PROBES_PER_PORT = 100;
constexpr int COM_LAST_PORT = 255;
constexpr int COM_MAX_ATTEMPTS = 2 * COM_LAST_PORT;
// A search of the caller's own (bounded, or without end) rests this long
// after each round of the ports and each bridge that has no device, so that
// waiting for a machine costs the processor nothing.
constexpr int32_t SEARCH_REST_US = 50000;
constexpr int MAX_ECHO_FAILURES = 10;
constexpr int MAX_QUERY_FAILURES = 3;
constexpr unsigned BEEP_HZ = 500;
constexpr unsigned BEEP_MS = 500;

struct Session {
    Link& link;
    Shell& shell;
    RunState& run;
    // Cleared once an error has been reported, so that the polls after it
    // stay silent; set again when a machine is found.
    bool linkUp = true;
    // When the search began, for a search with a bound of its own.
    uint32_t startMs = 0;

    bool active() const { return run.OperationActive; }
    void say(const char* text) { shell.setText(IDC_MESSAGE_LOG, text); }
    void sayWithBox(const char* text, const char* boxText) {
        say(text);
        shell.messageBox(boxText, shell.caption(), MB_STYLE_ERROR);
    }
    uint32_t send(const std::string& bytes) { return LinkSendKeepingStatus(link, bytes); }
    bool searchBounded() const { return link.searchLimitMs > 0; }
    bool ownSearch() const { return link.searchLimitMs != SEARCH_AS_WINDOW; }
    bool searchOver() {
        return searchBounded() &&
               shell.tickCount() - startMs >= static_cast<uint32_t>(link.searchLimitMs);
    }
    // The end of a search that found nobody, as the window's scan ends
    // after its last port. A stop that came meanwhile ends it without a
    // word.
    // A search whose port failed on the way (it did not open, or its line
    // was lost) ends for the port's sake rather than the machine's.
    bool giveUp() {
        link.report.fail(run.lineError.get().empty() ? Reason::NOT_FOUND : Reason::PORT_ERROR);
        if (active()) sayWithBox(kMsgScanTimedOut, kMsgScanTimedOut);
        return false;
    }
};

// Bytes read as text: up to the first zero byte. Nothing received is never
// the tag, not even when the deployment file names none.
bool IsTag(const std::string& received, const std::string& tag) {
    return !received.empty() && received.substr(0, received.find('\0')) == tag;
}

// The selected entry of the baud list as a rate; 0 for none.
int32_t RateOf(int baudIndex) {
    return baudIndex >= 0 && baudIndex < BAUD_ITEM_COUNT ? BAUD_ITEMS[baudIndex].rate : 0;
}

enum class ProbeResult { TAG, SEND_FAILED, NO_TAG };

// Probes until the loader answers with the tag, the operator stops, the
// send fails, maxProbes have gone unanswered (0: no limit), or the search's
// bound has passed.
ProbeResult Probe(Session& s, int maxProbes) {
    for (int i = 0; (maxProbes == 0 || i < maxProbes) && s.active() && !s.searchOver(); ++i) {
        s.shell.delay(PASS_WAIT_US);
        if (!s.active()) break;
        uint32_t status = s.send(std::string(1, static_cast<char>(PROBE_BYTE)));
        if (status != 0 && s.active()) {
            s.say(kMsgProbeSendFailed);
            s.linkUp = false;
            return ProbeResult::SEND_FAILED;
        }
        if (IsTag(LinkReceive(s.link, TAG_SIZE, true), s.link.deviceTag)) {
            s.link.report.machineAnswered();
            return ProbeResult::TAG;
        }
    }
    return ProbeResult::NO_TAG;
}

// How the machine is reached. A pass leaves linkUp set when the stages
// after it may talk to a machine; reach returns false only when the
// procedure must end (after its box).
class Approach {
public:
    virtual ~Approach() = default;
    virtual bool reach(Session& s) = 0;
    // After every reply frame read.
    virtual void afterReply(Session&) {}
};

// USB: the bridge is connected again on every pass, without a disconnect
// between, until it answers; then the machine behind it is probed without
// limit.
class BridgePolling : public Approach {
public:
    explicit BridgePolling(int baudIndex) : mode_(MakeBridgeMode(baudIndex)) {}

    bool reach(Session& s) override {
        Link& link = s.link;
        if (s.searchOver()) return s.giveUp();
        uint32_t status = link.bridge.connect(link.bridgeConfig, BRIDGE_DEVICE_NUMBER);
        s.run.LinkStatus = status;
        link.bridge.clear(link.bridgeConfig);
        if (status != 0 && s.linkUp && s.active()) {
            s.say(status == LINK_NO_DEVICE       ? kMsgUsbNoDevice
                  : status == LINK_DEVICE_IN_USE ? kMsgUsbDeviceInUse
                                                 : kMsgUsbOtherError);
            s.linkUp = false;
        }
        if (status != 0 && s.active())
            s.shell.delay(s.ownSearch() ? SEARCH_REST_US : ABSENT_DEVICE_PACE_US);
        if (status == 0 && s.active()) {
            link.bridge.setMode(link.bridgeConfig, mode_, sizeof mode_.bytes);
            s.say(kMsgDeviceFound);
            s.linkUp = true;
            // A machine that never answered within the bound: what the
            // window's polling would go on probing for ever.
            if (Probe(s, 0) == ProbeResult::NO_TAG && s.searchOver()) return s.giveUp();
        }
        return true;
    }

    void afterReply(Session& s) override { s.link.bridge.clear(s.link.bridgeConfig); }

private:
    BridgeMode mode_;
};

// COM: the configured port first, then COM1 to COM255 and round again, each
// opened and probed, until one answers with the tag, two rounds have gone
// by, or the search's own bound has passed. A port that answered becomes
// the configured one. When a later stage loses the link, the next pass
// searches again from there, as the bridge is polled again.
class PortScan : public Approach {
public:
    PortScan(int32_t baudRate, const std::string& configuredPort)
        : baudRate_(baudRate), current_(configuredPort) {}

    bool reach(Session& s) override {
        Link& link = s.link;
        current_ = link.configuredPort;
        bool found = false;
        while (!found && s.active()) {
            s.shell.delay(PASS_WAIT_US);
            if (!s.active()) break;
            link.serial.close();
            s.run.LinkStatus = 0;
            if (link.serial.open(PortNumberOf(current_), baudRate_, link.serialHandlers)) {
                bool portOk = s.run.LinkStatus == 0;
                if (s.linkUp && s.active()) {
                    if (!portOk) {
                        s.say(kMsgPortError);
                        s.linkUp = false;
                    } else {
                        s.say(kMsgConnecting);
                    }
                }
                if (s.run.LinkStatus == 0 && s.active()) {
                    s.linkUp = true;
                    if (Probe(s, COM_PROBES_PER_PORT) == ProbeResult::TAG) {
                        found = true;
                        link.configuredPort = current_;
                        // A tag that arrives after a stop leaves the stop's
                        // text in place.
                        if (s.active()) s.say(kMsgDeviceFound);
                    }
                }
            }
            if (!found && !nextPort(s)) return false;
        }
        return true;
    }

private:
    bool nextPort(Session& s) {
        if (index_ >= COM_LAST_PORT) {
            index_ = 0;
            if (s.ownSearch()) s.shell.delay(SEARCH_REST_US);
        }
        ++index_;
        current_ = "COM" + std::to_string(index_);
        if (s.ownSearch() ? !s.searchOver() : ++attempts_ < COM_MAX_ATTEMPTS)
            return true;
        return s.giveUp();
    }

    int32_t baudRate_;
    std::string current_;
    int index_ = 0;
    int attempts_ = 0;
};

enum class Stage { DONE, LINK_LOST, STOPPED, FAILED };

// The tag sent back until the machine echoes it.
Stage EchoTag(Session& s) {
    for (int failures = 0;;) {
        s.shell.delay(PASS_WAIT_US);
        if (!s.active()) return Stage::STOPPED;
        uint32_t status = s.send(s.link.deviceTag);
        if (!s.active()) return Stage::STOPPED;
        if (status != 0) {
            s.say(kMsgSendFailed);
            s.linkUp = false;
            return Stage::LINK_LOST;
        }
        bool echoed = IsTag(LinkReceive(s.link, TAG_SIZE, true), s.link.deviceTag);
        if (!s.active()) return Stage::STOPPED;
        if (echoed) {
            s.link.report.phase(RunPhase::IDENTIFYING);
            s.shell.append(IDC_MESSAGE_LOG, kMsgReadingInfo);
            return Stage::DONE;
        }
        if (++failures == MAX_ECHO_FAILURES && s.active()) {
            s.link.report.fail(Reason::TIMEOUT);
            s.sayWithBox(kMsgEchoFailed, kMsgEchoFailed);
            return Stage::FAILED;
        }
    }
}

// One query, asked until a well-formed frame answers it.
Stage Query(Session& s, Approach& approach, char command, int control, std::string* value) {
    for (int failures = 0;;) {
        s.shell.delay(PASS_WAIT_US);
        if (!s.active()) return Stage::STOPPED;
        uint32_t status = s.send(std::string(1, command));
        if (status != 0 && s.active()) {
            s.say(kMsgSendFailed);
            s.linkUp = false;
            return Stage::LINK_LOST;
        }
        if (!s.active()) return Stage::STOPPED;
        std::string answer = LinkReceive(s.link, 0, false);
        approach.afterReply(s);
        std::string payload;
        if (ParseReplyFrame(answer, &payload)) {
            *value = payload.substr(0, payload.find('\0'));
            s.shell.setText(control, *value);
            s.shell.caretToEnd(control);
            return Stage::DONE;
        }
        if (++failures > MAX_QUERY_FAILURES && s.active()) {
            s.link.report.fail(Reason::TIMEOUT);
            s.sayWithBox(kMsgQueryFailed, kBoxQueryFailed);
            return Stage::FAILED;
        }
    }
}

// The echo and the queries; DONE when the identity has been read.
Stage Identify(Session& s, Approach& approach) {
    Stage stage = EchoTag(s);
    if (stage != Stage::DONE) return stage;
    MachineInfo& info = s.run.machineInfo;
    const struct {
        char command;
        int control;
        std::string* value;
    } queries[] = {{QUERY_MODEL, IDC_MACHINE_MODEL, &info.model},
                   {QUERY_HARDWARE_VERSION, IDC_MACHINE_HARDWARE, &info.hardwareVersion},
                   {QUERY_SOFTWARE_VERSION, IDC_MACHINE_SOFTWARE, &info.softwareVersion}};
    for (const auto& q : queries) {
        stage = Query(s, approach, q.command, q.control, q.value);
        if (stage != Stage::DONE) return stage;
    }
    return Stage::DONE;
}

}  // namespace

int32_t PortNumberOf(const std::string& portName) {
    if (portName.size() <= 3) return 0;
    // A decimal integer: leading blanks and a sign allowed, digits, and
    // whatever follows them ignored. No number, or one out of range, is 0,
    // which no port answers to.
    const char* tail = portName.c_str() + 3;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(tail, &end, 10);
    if (end == tail || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return 0;
    return static_cast<int32_t>(n);
}

Presence ProbePresence(Link& link) {
    int baudIndex = link.shell.selectedBaudIndex();
    link.lineRate = RateOf(baudIndex);
    if (link.mode == LinkMode::USB) {
        if (link.bridge.connect(link.bridgeConfig, BRIDGE_DEVICE_NUMBER) != 0)
            return Presence::NO_DEVICE;
        BridgeMode mode = MakeBridgeMode(baudIndex);
        link.bridge.setMode(link.bridgeConfig, mode, sizeof mode.bytes);
        link.bridge.clear(link.bridgeConfig);
    } else if (!link.serial.isOpen()) {
        link.run.LinkStatus = 0;
        if (!link.serial.open(PortNumberOf(link.configuredPort), RateOf(baudIndex),
                              link.serialHandlers))
            return Presence::NO_DEVICE;
        if (link.run.LinkStatus != 0) {
            link.serial.close();
            return Presence::NO_DEVICE;
        }
    }
    if (LinkSendKeepingStatus(link, std::string(1, static_cast<char>(PROBE_BYTE))) != 0) {
        EndLink(link);
        return Presence::NO_DEVICE;
    }
    // A late answer to the probe before may come in front of this one's.
    std::string answer = LinkReceive(link, TAG_SIZE, true);
    bool tag = !link.deviceTag.empty() && answer.find(link.deviceTag) != std::string::npos;
    return tag ? Presence::ANSWERS : Presence::SILENT;
}

bool ConnectAndIdentify(Link& link) {
    Shell& shell = link.shell;
    Session s{link, shell, link.run};
    s.startMs = shell.tickCount();

    shell.enable(IDC_BAUD, false);
    shell.enable(IDC_OPEN, false);
    for (int control : {IDC_MACHINE_MODEL, IDC_MACHINE_HARDWARE, IDC_MACHINE_SOFTWARE})
        shell.setText(control, std::string());
    link.run.machineInfo = MachineInfo{};
    link.run.OperationActive = true;

    int baudIndex = shell.selectedBaudIndex();
    link.lineRate = RateOf(baudIndex);
    BridgePolling polling(baudIndex);
    PortScan scan(RateOf(baudIndex), link.configuredPort);
    Approach& approach = link.mode == LinkMode::USB ? static_cast<Approach&>(polling)
                                                    : static_cast<Approach&>(scan);

    if (link.mode == LinkMode::USB) {
        std::string reason;
        if (!link.bridge.usable(&reason)) {
            link.report.fail(Reason::PORT_ERROR);
            s.say((std::string(kMsgBridgeUnusable) + reason).c_str());
            return false;
        }
    }

    for (;;) {
        shell.delay(PASS_WAIT_US);
        // A stop in the wait has ended the link: nothing opens it again.
        if (!s.active()) return false;
        if (!approach.reach(s)) return false;
        if (!s.active()) return false;
        // After a reported error the stages are skipped and the next pass
        // polls again.
        if (!s.linkUp) continue;
        switch (Identify(s, approach)) {
        case Stage::DONE:
            // The last answer may have come after a stop: the stop's text
            // stands, and no transfer follows.
            if (!s.active()) return false;
            link.report.phase(RunPhase::CHECKING);
            shell.append(IDC_MESSAGE_LOG, kMsgInfoRead);
            shell.delay(1);
            if (!s.active()) return false;
            shell.beep(BEEP_HZ, BEEP_MS);
            return true;
        case Stage::LINK_LOST:
            continue;
        case Stage::STOPPED:
        case Stage::FAILED:
            return false;
        }
    }
}

}  // namespace mub

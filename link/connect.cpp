#include "link/connect.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/link_texts.h"
#include "link/search.h"

namespace mub {

namespace {

constexpr size_t TAG_SIZE = 4;
constexpr int MAX_ECHO_FAILURES = 10;
constexpr int MAX_QUERY_FAILURES = 3;

enum class Stage { DONE, LINK_LOST, STOPPED, FAILED };

// The tag sent back until the machine echoes it.
Stage EchoTag(Search& s) {
    for (int failures = 0;;) {
        s.clock.delay(PASS_WAIT_US);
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
            s.link.seat.sayMore(kMsgReadingInfo);
            return Stage::DONE;
        }
        if (++failures == MAX_ECHO_FAILURES && s.active()) {
            SayFailure(s.link, Reason::TIMEOUT, kMsgEchoFailed, kMsgEchoFailed);
            return Stage::FAILED;
        }
    }
}

// One query, asked until a well-formed frame answers it.
Stage Query(Search& s, char command, MachineField field, std::string* value) {
    for (int failures = 0;;) {
        s.clock.delay(PASS_WAIT_US);
        if (!s.active()) return Stage::STOPPED;
        uint32_t status = s.send(std::string(1, command));
        if (status != 0 && s.active()) {
            s.say(kMsgSendFailed);
            s.linkUp = false;
            return Stage::LINK_LOST;
        }
        if (!s.active()) return Stage::STOPPED;
        std::string answer = LinkReceive(s.link, 0, false);
        s.link.channel.afterAnswer();
        std::string payload;
        if (ParseReplyFrame(answer, &payload)) {
            *value = payload.substr(0, payload.find('\0'));
            s.link.seat.showMachine(field, *value);
            return Stage::DONE;
        }
        if (++failures > MAX_QUERY_FAILURES && s.active()) {
            SayFailure(s.link, Reason::TIMEOUT, kMsgQueryFailed, kBoxQueryFailed);
            return Stage::FAILED;
        }
    }
}

// The echo and the queries; DONE when the identity has been read.
Stage Identify(Search& s) {
    Stage stage = EchoTag(s);
    if (stage != Stage::DONE) return stage;
    MachineInfo& info = s.run.machineInfo;
    const struct {
        char command;
        MachineField field;
        std::string* value;
    } queries[] = {{QUERY_MODEL, MachineField::MODEL, &info.model},
                   {QUERY_HARDWARE_VERSION, MachineField::HARDWARE, &info.hardwareVersion},
                   {QUERY_SOFTWARE_VERSION, MachineField::SOFTWARE, &info.softwareVersion}};
    for (const auto& q : queries) {
        stage = Query(s, q.command, q.field, q.value);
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
    link.lineRate = RateOf(link.seat.baudIndex());
    if (!link.channel.isOpen() &&
        link.channel.open(PortNumberOf(link.configuredPort), link.lineRate) != LineOpen::OPEN)
        return Presence::NO_DEVICE;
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
    Seat& seat = link.seat;
    RunClock& clock = link.clock;
    Search s{link, clock, link.run};
    s.startMs = clock.tickCount();

    seat.enable(RunButton::BAUD, false);
    seat.enable(RunButton::OPEN, false);
    seat.clearMachine();
    link.run.machineInfo = MachineInfo{};
    link.run.OperationActive = true;

    s.baudIndex = seat.baudIndex();
    link.lineRate = RateOf(s.baudIndex);

    std::string reason;
    if (!link.channel.usable(&reason)) {
        link.report.fail(Reason::PORT_ERROR);
        s.say((std::string(kMsgBridgeUnusable) + reason).c_str());
        return false;
    }

    for (;;) {
        clock.delay(PASS_WAIT_US);
        // A stop in the wait has ended the link: nothing opens it again.
        if (!s.active()) return false;
        if (!ReachMachine(s)) return false;
        if (!s.active()) return false;
        // After a reported error the stages are skipped and the next pass
        // polls again.
        if (!s.linkUp) continue;
        switch (Identify(s)) {
        case Stage::DONE:
            // The last answer may have come after a stop: the stop's text
            // stands, and no transfer follows.
            if (!s.active()) return false;
            link.report.phase(RunPhase::CHECKING);
            seat.sayMore(kMsgInfoRead);
            clock.delay(1);
            if (!s.active()) return false;
            seat.beep(BEEP_HZ, BEEP_MS);
            return true;
        case Stage::LINK_LOST:
            s.linkLost = true;
            continue;
        case Stage::STOPPED:
        case Stage::FAILED:
            return false;
        }
    }
}

}  // namespace mub

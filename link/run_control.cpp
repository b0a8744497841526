#include "link/run_control.h"

#include "link/connect.h"
#include "link/link_texts.h"
#include "link/package_verdict.h"
#include "link/transfer.h"

namespace mub {
namespace {

// A press made while the last run was active, served only after it ended
// (it waited behind a beep): it was meant for that run, to stop it, and
// starts nothing.
bool PressOfAnEndedRun(Link& link) {
    return link.run.runEnded && link.clock.inputMadeBy(link.run.runEndedTick);
}

// The run is over: presses made until now were its own.
void MarkRunEnded(Link& link) {
    link.run.runEndedTick = link.clock.tickCount();
    link.run.runEnded = true;
}

// A command's two buttons: its own, which stops it while it runs, and
// the other command's, which waits meanwhile.
struct Command {
    RunButton button;
    RunButton other;
};
constexpr Command kUpgrade{RunButton::UPGRADE, RunButton::DETECT};
constexpr Command kDetect{RunButton::DETECT, RunButton::UPGRADE};

bool& Running(RunState& run, RunButton command) {
    return command == RunButton::UPGRADE ? run.upgradeRunning : run.detectRunning;
}

// Whether the press starts a run: the other command runs, or the press was
// the last run's; otherwise the run begins and its button becomes the stop.
bool Start(Link& link, const Command& c) {
    if (Running(link.run, c.other)) return false;
    if (PressOfAnEndedRun(link)) return false;
    link.run.OperationActive = true;
    link.run.endOfImageSent = false;
    link.report.begin(link.clock.tickCount());
    Running(link.run, c.button) = true;
    link.seat.showRunning(c.button, true);
    link.seat.enable(c.other, false);
    return true;
}

// The stop of a run: its text, and the run's outcome says so.
void Stop(Link& link, const char* text) {
    link.report.stopped();
    link.seat.say(text);
}

// What every run does last, after the window's clean-up of its own: the
// button shows its command again, the link ends, presses made until now
// were the run's, and the run that started (not the stop inside its wait,
// which cleans up first) tells its outcome.
void Finish(Link& link, const Command& c, bool started) {
    link.run.OperationActive = false;
    link.run.endOfImageSent = false;
    Running(link.run, c.button) = false;
    link.seat.showRunning(c.button, false);
    EndLink(link);
    MarkRunEnded(link);
    if (started)
        link.report.end(link.run.machineInfo, link.channel.lastSystemError(),
                        link.clock.tickCount());
}

void EnableAll(Seat& seat) {
    for (RunButton b : {RunButton::OPEN, RunButton::BAUD, RunButton::DETECT, RunButton::UPGRADE})
        seat.enable(b, true);
}

}  // namespace

void ToggleUpgrade(Link& link) {
    Seat& seat = link.seat;
    if (!link.packageLoaded) return;
    const bool started = !link.run.upgradeRunning;
    if (started) {
        if (!Start(link, kUpgrade)) return;
        // Either outcome of the transfer gets the same clean-up.
        if (ConnectAndIdentify(link)) TransferFirmware(link);
    } else {
        // The machine completes an upgrade whose end of image has gone out,
        // whatever the tool does now: it finishes and is reported so.
        if (link.run.endOfImageSent) return;
        Stop(link, kMsgUpgradeStopped);
    }
    seat.hideProgress();
    seat.startClock();
    EnableAll(seat);
    seat.focus(RunButton::UPGRADE);
    Finish(link, kUpgrade, started);
}

bool CloseMustWait(const RunState& run) { return run.OperationActive && run.endOfImageSent; }

bool DryRunUpgrade(Link& link) {
    if (!link.packageLoaded) return false;
    bool goesIn = false;
    const bool started = !link.run.upgradeRunning;
    if (started) {
        if (!Start(link, kUpgrade)) return false;
        goesIn = ConnectAndIdentify(link) && JudgePackage(link) == PackageVerdict::GOES_IN;
        if (goesIn) link.report.succeeded();
    } else {
        Stop(link, kMsgUpgradeStopped);
    }
    // A refusal has sent its CAN already; one more leaves the loader idle
    // all the same.
    link.run.OperationActive = false;
    LinkSend(link, std::string(1, static_cast<char>(CAN)));
    EnableAll(link.seat);
    Finish(link, kUpgrade, started);
    return goesIn;
}

void DetectModel(Link& link) {
    Seat& seat = link.seat;
    const bool started = !link.run.detectRunning;
    if (started) {
        if (!Start(link, kDetect)) return;
        if (ConnectAndIdentify(link)) link.report.succeeded();
    } else {
        Stop(link, kMsgDetectStopped);
    }
    link.run.OperationActive = false;
    LinkSend(link, std::string(1, static_cast<char>(CAN)));
    seat.enable(RunButton::OPEN, true);
    seat.enable(RunButton::BAUD, true);
    if (link.packageLoaded) seat.enable(RunButton::UPGRADE, true);
    Finish(link, kDetect, started);
}

}  // namespace mub

#include "link/run_control.h"

#include "base/resource_ids.h"
#include "link/connect.h"
#include "link/link_texts.h"
#include "link/package_verdict.h"
#include "link/transfer.h"

namespace mub {
namespace {

bool Showing(Shell& shell, int control, const char* caption) {
    return shell.text(control) == caption;
}

// A press made while the last run was active, served only after it ended
// (it waited behind a beep): it was meant for that run, to stop it, and
// starts nothing.
bool PressOfAnEndedRun(Link& link) {
    return link.run.runEnded && link.shell.inputMadeBy(link.run.runEndedTick);
}

// The run is over: presses made until now were its own.
void MarkRunEnded(Link& link) {
    link.run.runEndedTick = link.shell.tickCount();
    link.run.runEnded = true;
}

// A command's two buttons: its own, whose caption is its state, and the
// other command's, which waits while it runs.
struct Command {
    int button;
    const char* caption;
    int other;
};
constexpr Command kUpgrade{IDC_UPGRADE, kCaptionUpgrade, IDC_DETECT};
constexpr Command kDetect{IDC_DETECT, kCaptionDetect, IDC_UPGRADE};

// Whether the press starts a run: the other command runs, or the press was
// the last run's; otherwise the run begins and its button becomes the stop.
bool Start(Link& link, const Command& c) {
    Shell& shell = link.shell;
    if (Showing(shell, c.other, kCaptionStop)) return false;
    if (PressOfAnEndedRun(link)) return false;
    link.run.OperationActive = true;
    link.run.endOfImageSent = false;
    link.report.begin(shell.tickCount());
    shell.setText(c.button, kCaptionStop);
    shell.enable(c.other, false);
    return true;
}

// The stop of a run: its text, and the run's outcome says so.
void Stop(Link& link, const char* text) {
    link.report.stopped();
    link.shell.setText(IDC_MESSAGE_LOG, text);
}

// What every run does last, after the window's clean-up of its own: the
// button shows its command again, the link ends, presses made until now
// were the run's, and the run that started (not the stop inside its wait,
// which cleans up first) tells its outcome.
void Finish(Link& link, const Command& c, bool started) {
    link.run.OperationActive = false;
    link.run.endOfImageSent = false;
    link.shell.setText(c.button, c.caption);
    EndLink(link);
    MarkRunEnded(link);
    if (started)
        link.report.end(link.run.machineInfo, link.channel.lastSystemError(),
                        link.shell.tickCount());
}

}  // namespace

void ToggleUpgrade(Link& link) {
    Shell& shell = link.shell;
    if (!link.packageLoaded) return;
    const bool started = Showing(shell, IDC_UPGRADE, kCaptionUpgrade);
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
    shell.show(IDC_PROGRESS, false);
    shell.show(IDC_PERCENT, false);
    shell.startClock();
    for (int control : {IDC_OPEN, IDC_BAUD, IDC_DETECT, IDC_UPGRADE}) shell.enable(control, true);
    shell.focus(IDC_UPGRADE);
    Finish(link, kUpgrade, started);
}

bool CloseMustWait(const RunState& run) { return run.OperationActive && run.endOfImageSent; }

bool DryRunUpgrade(Link& link) {
    Shell& shell = link.shell;
    if (!link.packageLoaded) return false;
    bool goesIn = false;
    const bool started = Showing(shell, IDC_UPGRADE, kCaptionUpgrade);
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
    for (int control : {IDC_OPEN, IDC_BAUD, IDC_DETECT, IDC_UPGRADE}) shell.enable(control, true);
    Finish(link, kUpgrade, started);
    return goesIn;
}

void DetectModel(Link& link) {
    Shell& shell = link.shell;
    const bool started = Showing(shell, IDC_DETECT, kCaptionDetect);
    if (started) {
        if (!Start(link, kDetect)) return;
        if (ConnectAndIdentify(link)) link.report.succeeded();
    } else {
        Stop(link, kMsgDetectStopped);
    }
    link.run.OperationActive = false;
    LinkSend(link, std::string(1, static_cast<char>(CAN)));
    shell.enable(IDC_OPEN, true);
    shell.enable(IDC_BAUD, true);
    if (link.packageLoaded) shell.enable(IDC_UPGRADE, true);
    Finish(link, kDetect, started);
}

}  // namespace mub

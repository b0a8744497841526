#include "link/run_control.h"

#include "base/resource_ids.h"
#include "link/connect.h"
#include "link/link_texts.h"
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

}  // namespace

void ToggleUpgrade(Link& link) {
    Shell& shell = link.shell;
    if (!link.packageLoaded) return;
    if (Showing(shell, IDC_UPGRADE, kCaptionUpgrade)) {
        if (Showing(shell, IDC_DETECT, kCaptionStop)) return;
        if (PressOfAnEndedRun(link)) return;
        link.run.OperationActive = true;
        link.run.endOfImageSent = false;
        shell.setText(IDC_UPGRADE, kCaptionStop);
        shell.enable(IDC_DETECT, false);
        // Either outcome of the transfer gets the same clean-up.
        if (ConnectAndIdentify(link)) TransferFirmware(link);
    } else {
        // The machine completes an upgrade whose end of image has gone out,
        // whatever the tool does now: it finishes and is reported so.
        if (link.run.endOfImageSent) return;
        shell.setText(IDC_MESSAGE_LOG, kMsgUpgradeStopped);
    }
    shell.show(IDC_PROGRESS, false);
    shell.show(IDC_PERCENT, false);
    shell.startClock();
    for (int control : {IDC_OPEN, IDC_BAUD, IDC_DETECT, IDC_UPGRADE}) shell.enable(control, true);
    shell.focus(IDC_UPGRADE);
    link.run.OperationActive = false;
    link.run.endOfImageSent = false;
    shell.setText(IDC_UPGRADE, kCaptionUpgrade);
    EndLink(link);
    MarkRunEnded(link);
}

bool CloseMustWait(const RunState& run) { return run.OperationActive && run.endOfImageSent; }

bool DryRunUpgrade(Link& link) {
    Shell& shell = link.shell;
    if (!link.packageLoaded) return false;
    bool goesIn = false;
    if (Showing(shell, IDC_UPGRADE, kCaptionUpgrade)) {
        if (Showing(shell, IDC_DETECT, kCaptionStop)) return false;
        link.run.OperationActive = true;
        shell.setText(IDC_UPGRADE, kCaptionStop);
        shell.enable(IDC_DETECT, false);
        goesIn = ConnectAndIdentify(link) && JudgePackage(link) == PackageVerdict::GOES_IN;
    } else {
        shell.setText(IDC_MESSAGE_LOG, kMsgUpgradeStopped);
    }
    // A refusal has sent its CAN already; one more leaves the loader idle
    // all the same.
    link.run.OperationActive = false;
    LinkSend(link, std::string(1, static_cast<char>(CAN)));
    for (int control : {IDC_OPEN, IDC_BAUD, IDC_DETECT, IDC_UPGRADE}) shell.enable(control, true);
    shell.setText(IDC_UPGRADE, kCaptionUpgrade);
    EndLink(link);
    return goesIn;
}

void DetectModel(Link& link) {
    Shell& shell = link.shell;
    if (Showing(shell, IDC_DETECT, kCaptionDetect)) {
        if (Showing(shell, IDC_UPGRADE, kCaptionStop)) return;
        if (PressOfAnEndedRun(link)) return;
        shell.setText(IDC_DETECT, kCaptionStop);
        shell.enable(IDC_UPGRADE, false);
        ConnectAndIdentify(link);
    } else {
        shell.setText(IDC_MESSAGE_LOG, kMsgDetectStopped);
    }
    link.run.OperationActive = false;
    LinkSend(link, std::string(1, static_cast<char>(CAN)));
    shell.enable(IDC_OPEN, true);
    shell.enable(IDC_BAUD, true);
    if (link.packageLoaded) shell.enable(IDC_UPGRADE, true);
    shell.setText(IDC_DETECT, kCaptionDetect);
    EndLink(link);
    MarkRunEnded(link);
}

}  // namespace mub

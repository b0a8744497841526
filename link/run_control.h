// The two commands that start and stop work on the machine. Each button
// shows the state of its command (RunState's upgradeRunning and
// detectRunning): pressed again while its command runs, the command stops
// it. A second press runs inside the first one's
// wait (every wait of the link dispatches the window's messages): it takes
// the stop branch and cleans up, and the running procedures see
// OperationActive cleared at their next test. Every clean-up may therefore
// run twice.
//
// Both run on the window's thread, which owns the link; a request from
// anywhere else (the hot key) is posted to the window and runs there, so
// that at most one command uses the link.
#pragma once

#include "link/link.h"

namespace mub {

// Button 1029 and F8: connects, checks and transfers the loaded package,
// or stops the upgrade that runs. Nothing without a package, and nothing
// while a model detection runs.
void ToggleUpgrade(Link& link);
// The upgrade without its update, for a run that only asks whether the
// package would go in: connects, identifies and judges the package against
// the machine as the upgrade does (its questions answered as the seat
// answers them), and sends no start byte: it ends with CAN and the clean-up
// of the model detection, so that the machine's loader stays idle. A toggle
// on the upgrade's state like the upgrade. True when the package would go in.
bool DryRunUpgrade(Link& link);
// Button 1027: connects and shows the machine's identity, or stops the
// detection that runs. Nothing while an upgrade runs.
void DetectModel(Link& link);

// Whether closing the window must wait until the run has ended: its end of
// image has gone out, so the machine completes, and the completion (its
// lines, the count, the settle and the beep) is still to be said and
// counted. The close then comes once the run is over, so that the count
// that is saved counts it.
bool CloseMustWait(const RunState& run);

}  // namespace mub

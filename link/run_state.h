// What a run shares between the procedures of the link, the commands that
// start and stop them, and the serial line's listening thread. One record
// for the program, alive from start to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace mub {

// Fixed at start-up by the setting Port: USB through the bridge library,
// COM through a serial line.
enum class LinkMode { USB, COM };

// The machine's identity as it answered; shown in edits 1010, 1011, 1014.
struct MachineInfo {
    std::string model;
    std::string hardwareVersion;
    std::string softwareVersion;
};

struct RunState {
    // The flag that an upgrade or a model detection runs. Cleared by a stop,
    // read afresh at every test of the running procedures.
    std::atomic<bool> OperationActive{false};
    // The link's status word: 0 is success. Written by link operations and
    // by the serial line's handlers on the listening thread.
    std::atomic<uint32_t> LinkStatus{0};
    // Set once the end of image of an upgrade has gone out, until the run
    // is idle again: from then on a stop has nothing left to stop.
    std::atomic<bool> endOfImageSent{false};
    // When the last run (an upgrade or a model detection) ended: a press
    // made by then was that run's, whenever it is served.
    std::atomic<bool> runEnded{false};
    std::atomic<uint32_t> runEndedTick{0};
    // Which command runs, as its button shows it (its press then stops
    // it): from its start to the end of its clean-up, which a stop inside
    // its wait may make before the run itself gets there.
    bool upgradeRunning = false;
    bool detectRunning = false;
    MachineInfo machineInfo;
};

}  // namespace mub

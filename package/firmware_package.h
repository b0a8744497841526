// The firmware package: the one loaded package of the program, and the
// loader behind the open command (button 1022, menu command 10002).
//
// The upgrade reads the record, possibly from the thread of an F8 press;
// nothing but LoadFirmwarePackage writes it, and it refuses to while a run
// is active, so a transfer never sees the image change under it.
#pragma once

#include <atomic>
#include <string>

#include "base/shell.h"
#include "package/package_format.h"

namespace mub {

struct FirmwarePackage {
    std::string model;            // edit 1003
    std::string hardwareVersion;  // edit 1004
    std::string softwareVersion;  // edit 1006
    std::string image;
    std::string filePath;  // edit 1018, as the open dialog gave it
    // True only after a load succeeded; false as soon as one begins.
    std::atomic<bool> loaded{false};
    // A load is under way: its dialog or its wait is pumping messages, and
    // the open command can arrive again meanwhile.
    std::atomic<bool> loading{false};
};

// The open command. Does nothing while operationActive (an upgrade or a
// model detection runs) or while another load is under way. Otherwise shows
// the open dialog and, once a file is chosen, loads it: the controls and
// the record change as the operator expects, and every failure is reported
// in the message area and a message box. Returns true when a package was
// accepted; its caller then stores package.filePath as the last path.
bool LoadFirmwarePackage(Shell& shell, const std::string& packageKey, FirmwarePackage& package,
                         const std::atomic<bool>& operationActive);

}  // namespace mub

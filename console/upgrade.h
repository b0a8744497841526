// mubtool upgrade: the window's upgrade (or its model detection) of one or
// more machines at once from the command line, one thread and one link per
// machine, on the same procedures as the window: ToggleUpgrade and
// DetectModel over a ConsoleShell. Only the package is shared, read-only.
#pragma once

#include <string>
#include <vector>

#include "package/package_format.h"
#include "console/console_shell.h"
#include "console/transport.h"
#include "console/station.h"
#include "console/upgrade_report.h"

namespace mub::tool {

struct UpgradeRequest {
    std::vector<Endpoint> endpoints;
    // In the baud list (link/bridge.h BAUD_ITEMS).
    int baudIndex = 7;
    ConsoleAnswers answers;
    bool modelCheckOnly = false;
    // Progress as JSON events on standard error instead of the board.
    bool progressJson = false;
    StationOptions station;
};

// Runs every endpoint's machine to its end, or until Ctrl+C (SIGTERM,
// SIGHUP) stops them all, and hands each machine's record to the sink as
// that machine ends; the totals follow at the end. Progress goes to
// standard error. Returns 0 when every machine succeeded, 1 when any did
// not, 2 when the log could not take a record.
int RunUpgrades(const UpgradeRequest& request, const PackageContents& package,
                const std::string& deviceTag, RecordSink& sink);

}  // namespace mub::tool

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

namespace mub::tool {

struct UpgradeRequest {
    std::vector<Endpoint> endpoints;
    // In the baud list (link/bridge.h BAUD_ITEMS).
    int baudIndex = 7;
    ConsoleAnswers answers;
    bool modelCheckOnly = false;
    bool json = false;
    // Progress as JSON events on standard error instead of the board.
    bool progressJson = false;
    // CSV records appended here; empty: none.
    std::string logPath;
};

// Runs every endpoint's machine to its end, or until Ctrl+C stops them all,
// then prints one summary line (or JSON line) per machine on standard
// output and appends the records to the log. Progress goes to standard
// error. Returns 0 when every machine succeeded, 1 otherwise (also when the
// log cannot be written).
int RunUpgrades(const UpgradeRequest& request, const PackageContents& package,
                const std::string& deviceTag);

}  // namespace mub::tool

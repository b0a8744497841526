// How a port of `mubtool upgrade` serves its machines: one machine, as the
// window serves it, or, as a station, machine after machine until the
// operator stops it, with a bound on each search, runs again after faults
// that another run may cure, and a wait for each machine to leave the bench
// before the next one is looked for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/link.h"
#include "console/upgrade_report.h"

namespace mub::tool {

struct StationOptions {
    // Serve machine after machine until stopped.
    bool station = false;
    // The bound of each search for a machine, as Link::searchLimitMs.
    int32_t searchLimitMs = SEARCH_AS_WINDOW;
    // Runs again after a fault that another run may cure, at most.
    int retries = 0;
    // Judge the package against each machine and stop short of its update.
    bool dryRun = false;
};

// The bound of each search: --wait's milliseconds when given (positive),
// else the window's own search, which a station replaces by a search
// without end.
int32_t SearchLimitOf(bool station, int32_t waitMs);

// Whether a run that ended for this reason may end otherwise when run
// again at once: a line that lost its frames, a machine that went away or
// reported a checksum error, an upgrade that cannot be trusted. A refusal
// or a declined question would end the same way again, and so would an
// upgrade whose answers all came sooner than the rate given allows
// (line_rate): the rate is wrong, not the run.
bool MayRetry(Reason reason);

// One run at the machine on a port, as the station sees it.
class PortRun {
public:
    virtual ~PortRun() = default;
    // Runs the machine to its end (or until the stop).
    virtual void run() = 0;
    // Its reason, once it has run.
    virtual Reason reason() const = 0;
    // Whether a machine's loader answered the probe: a run that found none
    // has nothing to wait for, and a station's search that a stop ended
    // leaves no record. One that answered is waited for to leave, however
    // its run ended, so that a machine that fails its handshake is served
    // once, not again and again.
    virtual bool machineAnswered() const = 0;
    // Writes its record where the records go; last: no run of the same
    // machine follows, so that its ending is the machine's.
    virtual void writeRecord(bool last) = 0;
    // Its link, ended by the run's clean-up; probed while the station
    // waits for the machine to go.
    virtual Link& link() = 0;
};

// Serves one port until its work is done: one machine (with its runs
// again), or as a station until the stop. makeRun gives each run, numbered
// from 1 for each machine.
void ServePort(const StationOptions& options, const std::atomic<bool>& stopRequested,
               const std::function<std::unique_ptr<PortRun>(int attempt)>& makeRun);

// Waits until the machine that the link reached has gone: its probes have
// gone unanswered for 2 s, or its port has disappeared. False when the stop
// came first. Ends the link either way.
bool AwaitDeparture(Link& link, const std::atomic<bool>& stopRequested);

// A station's totals every minute, from its start until it is destroyed
// (when on), handed to show: the totals line and its JSON form.
class MinuteTotals {
public:
    using Show = std::function<void(const std::string& line, const std::string& json)>;
    MinuteTotals(const RunTotals& totals, bool on, Show show);
    ~MinuteTotals();
    MinuteTotals(const MinuteTotals&) = delete;
    MinuteTotals& operator=(const MinuteTotals&) = delete;

private:
    void run(const RunTotals& totals);

    Show show_;

    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace mub::tool

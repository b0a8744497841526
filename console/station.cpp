#include "console/station.h"

#include <chrono>

#include "link/connect.h"
#include "console/tool_text.h"

namespace mub::tool {
namespace {

// A machine that has not answered for this long has been switched off or
// taken away; one that is still being handled answers every probe.
constexpr uint32_t DEPARTURE_SILENCE_MS = 2000;
// Between the probes of the wait, in steps short enough for a stop.
constexpr uint32_t PROBE_INTERVAL_MS = 200;
constexpr int32_t STOP_CHECK_US = 20000;

}  // namespace

int32_t SearchLimitOf(bool station, int32_t waitMs) {
    if (waitMs > 0) return waitMs;
    return station ? SEARCH_WITHOUT_END : SEARCH_AS_WINDOW;
}

bool MayRetry(Reason reason) {
    for (Reason r : {Reason::TIMEOUT, Reason::LINK_LOST, Reason::CHECKSUM, Reason::UNCONFIRMED})
        if (reason == r) return true;
    return false;
}

bool AwaitDeparture(Link& link, const std::atomic<bool>& stopRequested) {
    RunClock& clock = link.clock;
    uint32_t lastAnswer = clock.tickCount();
    bool gone = false;
    while (!gone && !stopRequested) {
        Presence presence = ProbePresence(link);
        uint32_t now = clock.tickCount();
        if (presence == Presence::ANSWERS) lastAnswer = now;
        gone = presence == Presence::NO_DEVICE || now - lastAnswer >= DEPARTURE_SILENCE_MS;
        while (!gone && !stopRequested && clock.tickCount() - now < PROBE_INTERVAL_MS)
            clock.delay(STOP_CHECK_US);
    }
    EndLink(link);
    return gone;
}

MinuteTotals::MinuteTotals(const RunTotals& totals, bool on, Show show) : show_(std::move(show)) {
    if (on) thread_ = std::thread([this, &totals] { run(totals); });
}

MinuteTotals::~MinuteTotals() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MinuteTotals::run(const RunTotals& totals) {
    std::unique_lock<std::mutex> hold(lock_);
    while (!wake_.wait_for(hold, std::chrono::minutes(1), [this] { return done_; })) {
        show_(totals.line(), totals.json());
    }
}

void ServePort(const StationOptions& options, const std::atomic<bool>& stopRequested,
               const std::function<std::unique_ptr<PortRun>(int attempt)>& makeRun) {
    do {
        std::unique_ptr<PortRun> run;
        for (int attempt = 1;; ++attempt) {
            run = makeRun(attempt);
            run->run();
            bool again = !stopRequested && attempt <= options.retries && MayRetry(run->reason());
            // A station that is stopped while it looks for the next machine
            // has done nothing to any machine.
            if (!(options.station && stopRequested && !run->machineAnswered()))
                run->writeRecord(!again);
            if (!again) break;
        }
        if (!options.station || stopRequested) return;
        // The machine stays on the bench until it is taken away, however
        // its run ended: only then does the next search begin.
        if (run->machineAnswered() && !AwaitDeparture(run->link(), stopRequested)) return;
    } while (!stopRequested);
}

}  // namespace mub::tool

#include "console/upgrade.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/time_text.h"
#include "link/link.h"
#include "link/link_texts.h"
#include "link/run_control.h"
#include "console/platform.h"
#include "console/progress_board.h"
#include "console/station.h"
#include "console/tool_text.h"
#include "console/upgrade_report.h"

namespace mub::tool {
namespace {

// One attempt at one machine: its own transport, shell, run state and
// link, and one record when it ends.
class MachineRun : public RunObserver {
public:
    MachineRun(const Endpoint& endpoint, const UpgradeRequest& request,
               const PackageContents& package, const std::string& deviceTag,
               const std::atomic<bool>& stopRequested, ProgressBoard& board, size_t index)
        : endpoint_(endpoint),
          request_(request),
          package_(package),
          stopRequested_(stopRequested),
          board_(board),
          index_(index),
          shell_(request.baudIndex, request.answers,
                 {package.model, package.hardwareVersion, package.softwareVersion}, stopRequested),
          transport_(MakeTransport(endpoint, shell_, run_)),
          configuredPort_("COM" + std::to_string(PortOf(endpoint))),
          link_{shell_,   shell_,  transport_->channel(), transport_->reach(), run_,
                configuredPort_, deviceTag, loaded_, package.image} {
        link_.searchLimitMs = request.station.searchLimitMs;
    }

    void onPhase(RunPhase phase) override { phase_ = phase; }
    // The completion's text, which the warning that an answer went missing
    // follows.
    void onCompleted(bool) override { completion_ = shell_.lastSaid(); }
    void onEnded(const RunOutcome& outcome) override { outcome_ = outcome; }

    MachineRecord run() {
        board_.begin(index_);
        shell_.onChange = [this](const std::string& said, int percent) {
            board_.report(index_, phase_, said, percent);
        };
        shell_.onStop = [this] { command(); };
        link_.report.observer = this;
        // A stop before the start leaves the machine untouched: nothing runs.
        const bool startedStopped = stopRequested_;
        if (startedStopped)
            outcome_.reason = Reason::STOPPED;
        else
            command();
        return finish(startedStopped);
    }

    const RunOutcome& outcome() const { return outcome_; }

    // The run's link, ended by its clean-up.
    Link& link() { return link_; }

private:
    static int32_t PortOf(const Endpoint& e) {
        // A tty and a network server stand for the one port their line
        // opens.
        return e.portNumber > 0 ? e.portNumber : 1;
    }

    // The window's button: a start, or, pressed again inside a wait of the
    // running command, its stop.
    void command() {
        if (request_.modelCheckOnly)
            DetectModel(link_);
        else if (request_.station.dryRun)
            DryRunUpgrade(link_);
        else
            ToggleUpgrade(link_);
    }

    MachineRecord finish(bool startedStopped) {
        RunTexts said{shell_.lastSaid(), shell_.lastReplacement(), completion_};
        // A stop before the start said nothing: the record says what the
        // window's stop would have.
        if (startedStopped)
            said.lastReplacement = request_.modelCheckOnly ? kMsgDetectStopped : kMsgUpgradeStopped;
        MachineRecord r = RecordOf(outcome_, said, package_.softwareVersion, package_.image.size(),
                                   !request_.modelCheckOnly, request_.station.dryRun);
        r.port = endpoint_.label;
        r.label = endpoint_.machineLabel;
        r.time = IsoLocalTime(std::chrono::system_clock::now(), false);
        board_.ended(index_, RunResultName(r.result), r.message);
        return r;
    }

    const Endpoint& endpoint_;
    const UpgradeRequest& request_;
    const PackageContents& package_;
    const std::atomic<bool>& stopRequested_;
    ProgressBoard& board_;
    size_t index_;
    ConsoleShell shell_;
    RunState run_;
    std::unique_ptr<Transport> transport_;
    std::string configuredPort_;
    std::atomic<bool> loaded_{true};
    Link link_;
    RunPhase phase_ = RunPhase::CONNECTING;
    RunOutcome outcome_;
    std::string completion_;
};

// One run of a port's machine as the station sees it; its record goes to
// the sink as it ends.
class SinkRun : public PortRun {
public:
    SinkRun(std::unique_ptr<MachineRun> run, RecordSink& sink, std::atomic<bool>& allOk,
            std::atomic<bool>& logged)
        : run_(std::move(run)), sink_(sink), allOk_(allOk), logged_(logged) {}
    void run() override { record_ = run_->run(); }
    Reason reason() const override { return record_.reason; }
    bool machineAnswered() const override { return run_->outcome().machineAnswered; }
    void writeRecord(bool last) override {
        if (!sink_.write(record_)) logged_ = false;
        // A machine that a run again has put right is a machine that
        // succeeded.
        if (last && record_.result != RunResult::OK) allOk_ = false;
    }
    Link& link() override { return run_->link(); }

private:
    std::unique_ptr<MachineRun> run_;
    RecordSink& sink_;
    std::atomic<bool>& allOk_;
    std::atomic<bool>& logged_;
    MachineRecord record_;
};

}  // namespace

int RunUpgrades(const UpgradeRequest& request, const PackageContents& package,
                const std::string& deviceTag, RecordSink& sink) {
    static std::atomic<bool> stopRequested{false};
    StopOnInterrupt(&stopRequested);
    UseConsoleTextOnConsole();
    UseFineTimers();

    std::vector<std::string> labels;
    for (const Endpoint& e : request.endpoints) labels.push_back(e.label);
    ProgressBoard::Output progress;
    progress.style = request.progressJson           ? BoardStyle::JSON
                     : RewritableTerminal(stderr) ? BoardStyle::TERMINAL
                                                  : BoardStyle::PLAIN;
    progress.encoding = ConsoleTextIsCp936() ? ConsoleEncoding::CP936 : ConsoleEncoding::UTF8;
    progress.size = [](TerminalCells* size) {
        return TerminalSize(stderr, &size->rows, &size->columns);
    };
    ProgressBoard board(progress, labels);
    if (progress.style == BoardStyle::TERMINAL && SameTerminal(stdout, stderr))
        sink.linesThrough([&board](const std::string& line) { board.note(line, line); });

    std::atomic<bool> allOk{true}, logged{true};
    std::vector<std::thread> threads;
    {
        MinuteTotals minutes(sink.totals(), request.station.station,
                             [&board](const std::string& line, const std::string& json) {
                                 board.note(line, json);
                             });
        for (size_t i = 0; i < request.endpoints.size(); ++i)
            threads.emplace_back([&, i] {
                ServePort(request.station, stopRequested, [&, i](int) {
                    return std::make_unique<SinkRun>(
                        std::make_unique<MachineRun>(request.endpoints[i], request, package,
                                                     deviceTag, stopRequested, board, i),
                        sink, allOk, logged);
                });
            });
        for (std::thread& t : threads) t.join();
    }
    board.close();
    // Plain progress lines each begin with the local time, and so do the
    // totals after them.
    sink.writeTotals(progress.style == BoardStyle::PLAIN
                         ? IsoLocalTime(std::chrono::system_clock::now(), false) + " "
                         : std::string());
    if (!logged) return 2;
    return allOk ? 0 : 1;
}

}  // namespace mub::tool

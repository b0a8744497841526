#include "console/upgrade.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "base/resource_ids.h"
#include "link/link.h"
#include "link/link_texts.h"
#include "link/run_control.h"
#include "link/transfer.h"
#include "console/platform.h"
#include "console/progress_board.h"
#include "console/tool_text.h"
#include "console/upgrade_report.h"

namespace mub::tool {
namespace {

// A run's serial line opens its own port only: the connection's scan,
// which in the window goes on through every COM port, must not reach into
// the line of another run (a port that is not this run's does not exist
// for it).
class OwnPortLine : public SerialLine {
public:
    OwnPortLine(SerialLine& line, int32_t portNumber) : line_(line), own_(portNumber) {}
    bool open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) override {
        if (portNumber == own_) return line_.open(portNumber, baudRate, listener);
        listener.onLinkError("COM" + std::to_string(portNumber) + ": not this run's port");
        return false;
    }
    void close() override { line_.close(); }
    bool send(const std::string& bytes) override { return line_.send(bytes); }
    void purgeInput() override { line_.purgeInput(); }
    bool isOpen() override { return line_.isOpen(); }

private:
    SerialLine& line_;
    int32_t own_;
};

using Clock = std::chrono::steady_clock;

// One machine: its own transport, shell, run state and link.
class MachineRun : public TransferObserver {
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
          transport_(MakeTransport(endpoint)),
          shell_(request.baudIndex, request.answers, stopRequested),
          line_(transport_->serial(), PortOf(endpoint)),
          configuredPort_("COM" + std::to_string(PortOf(endpoint))),
          link_{shell_, endpoint.mode, transport_->bridge(), bridgeConfig_, line_, run_,
                configuredPort_, deviceTag, loaded_, package.image} {}

    void onBlockAnswered(size_t acknowledged, bool taken) override {
        blocks_ = acknowledged;
        if (!taken) ++resends_;
    }
    void onCompleted(bool confirmed) override {
        confirmed_ = confirmed;
        completion_ = shell_.lastSaid();
    }

    void run() {
        Clock::time_point start = Clock::now();
        shell_.setText(IDC_PACKAGE_MODEL, package_.model);
        shell_.setText(IDC_PACKAGE_HARDWARE, package_.hardwareVersion);
        shell_.setText(IDC_PACKAGE_SOFTWARE, package_.softwareVersion);
        shell_.onChange = [this](const std::string& said, int percent) {
            board_.report(index_, said, percent);
        };
        shell_.onStop = [this] { command(); };
        link_.transferObserver = this;
        bool startedStopped = stopRequested_;
        if (!startedStopped) command();
        finish(startedStopped, Clock::now() - start);
    }

    MachineRecord record;
    std::chrono::system_clock::time_point ended;

private:
    static int32_t PortOf(const Endpoint& e) {
        // A tty stands for the one port its line opens.
        return e.mode == LinkMode::COM && e.ttyPath.empty() ? e.portNumber : 1;
    }

    // The window's button: a start, or, pressed again inside a wait of the
    // running command, its stop.
    void command() {
        if (request_.modelCheckOnly)
            DetectModel(link_);
        else
            ToggleUpgrade(link_);
    }

    void finish(bool startedStopped, Clock::duration took) {
        MachineRecord& r = record;
        r.port = endpoint_.label;
        r.model = shell_.text(IDC_MACHINE_MODEL);
        r.hardwareVersion = shell_.text(IDC_MACHINE_HARDWARE);
        r.softwareVersion = shell_.text(IDC_MACHINE_SOFTWARE);
        // Success as the window shows it: the count of upgrades went up, or
        // the detection's beep sounded once the identity had been read.
        bool ok = request_.modelCheckOnly ? shell_.beeps() > 0 : shell_.text(IDC_COUNT) != "0";
        if (ok && !confirmed_) {
            // The completion and the warning that follows it.
            r.result = RunResult::UNCONFIRMED;
            r.message = completion_ + " " + shell_.lastSaid();
        } else if (ok) {
            r.result = RunResult::OK;
            r.message = shell_.lastSaid();
        } else if (startedStopped || shell_.stopTaken()) {
            r.result = RunResult::STOPPED;
            r.message = startedStopped ? (request_.modelCheckOnly ? kMsgDetectStopped
                                                                  : kMsgUpgradeStopped)
                                       : shell_.lastReplacement();
        } else {
            r.result = RunResult::FAILED;
            r.message = shell_.lastSaid();
        }
        r.elapsedMs = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        r.blocks = blocks_;
        r.totalBlocks =
            request_.modelCheckOnly ? 0 : (package_.image.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
        r.resends = resends_;
        ended = std::chrono::system_clock::now();
        board_.ended(index_, RunResultName(r.result), r.message);
    }

    const Endpoint& endpoint_;
    const UpgradeRequest& request_;
    const PackageContents& package_;
    const std::atomic<bool>& stopRequested_;
    ProgressBoard& board_;
    size_t index_;
    std::unique_ptr<Transport> transport_;
    ConsoleShell shell_;
    OwnPortLine line_;
    std::string configuredPort_;
    BridgeConfig bridgeConfig_ = PROGRAM_BRIDGE_CONFIG;
    RunState run_;
    std::atomic<bool> loaded_{true};
    Link link_;
    size_t blocks_ = 0, resends_ = 0;
    bool confirmed_ = true;
    std::string completion_;
};

std::string TimeStamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    char text[32] = "";
    // Called on the main thread only, after the runs have ended.
    if (const std::tm* local = std::localtime(&t))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
    return text;
}

bool AppendLog(const std::string& path, const std::vector<std::unique_ptr<MachineRun>>& runs) {
    FILE* f = OpenFile(path, "ab");
    if (!f) return false;
    std::string text;
    if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) == 0) text += CsvHeader() + "\r\n";
    for (const auto& run : runs) text += CsvRow(TimeStamp(run->ended), run->record) + "\r\n";
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int RunUpgrades(const UpgradeRequest& request, const PackageContents& package,
                const std::string& deviceTag) {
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

    std::vector<std::unique_ptr<MachineRun>> runs;
    for (size_t i = 0; i < request.endpoints.size(); ++i)
        runs.push_back(std::make_unique<MachineRun>(request.endpoints[i], request, package,
                                                    deviceTag, stopRequested, board, i));
    std::vector<std::thread> threads;
    for (auto& run : runs) threads.emplace_back(&MachineRun::run, run.get());
    for (std::thread& t : threads) t.join();
    board.close();

    bool allOk = true;
    for (const auto& run : runs) {
        Print(stdout, (request.json ? JsonLine(run->record) : SummaryLine(run->record)) + "\n");
        allOk = allOk && run->record.result == RunResult::OK;
    }
    std::fflush(stdout);
    if (!request.logPath.empty() && !AppendLog(request.logPath, runs)) {
        Print(stderr, "mubtool: cannot append to the log " + request.logPath + "\n");
        return 1;
    }
    return allOk ? 0 : 1;
}

}  // namespace mub::tool

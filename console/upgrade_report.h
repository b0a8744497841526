// What `mubtool upgrade` shows and keeps of each machine: the progress
// board while the runs go on, and one record per machine at the end, as a
// summary line, a JSON line or a CSV row.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace mub::tool {

// UNCONFIRMED: the upgrade ran to its end, but an answer of the machine
// went missing on the way, so it may hold a block twice: upgrade it again.
enum class RunResult { OK, UNCONFIRMED, FAILED, STOPPED };

const char* RunResultName(RunResult result);

// The texts of the machine and the message are the system's, code page 936.
struct MachineRecord {
    std::string port;
    std::string model, hardwareVersion, softwareVersion;
    RunResult result = RunResult::FAILED;
    std::string message;
    uint32_t elapsedMs = 0;
    size_t blocks = 0, totalBlocks = 0, resends = 0;
};

// "COM3: ok, VQ-EMU 1.0 1.00, 4.731 s, 313/313 blocks, 2 resends: 升级完成！ 耗时:4.702秒",
// its texts as the console shows them.
std::string SummaryLine(const MachineRecord& r);
// One JSON object on one line, UTF-8.
std::string JsonLine(const MachineRecord& r);
std::string CsvHeader();
// One CSV row with the local time stamp first, texts as the console shows
// them.
std::string CsvRow(const std::string& timeStamp, const MachineRecord& r);

// One progress line per run, each rewritten in place on a terminal; on
// anything else a plain line whenever a run's state changes and at every
// tenth of its transfer. Any thread may report; one lock keeps the lines
// whole.
class ProgressBoard {
public:
    ProgressBoard(FILE* stream, bool terminal, std::vector<std::string> labels);
    // said: the run's last message (code page 936); percent -1 before the
    // transfer.
    void report(size_t run, const std::string& said, int percent);
    // Leaves the board: what is printed next goes below it.
    void close();

private:
    std::string lineOf(size_t run) const;
    void draw(size_t run);

    std::mutex lock_;
    FILE* stream_;
    bool terminal_;
    std::vector<std::string> labels_;
    std::vector<std::string> said_;
    std::vector<int> percent_;
    std::vector<std::string> shown_;
    bool drawn_ = false;
    bool closed_ = false;
};

}  // namespace mub::tool

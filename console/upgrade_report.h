// What `mubtool upgrade` keeps of each machine: one record per machine as
// it ends, as a summary line or a JSON line and a CSV row, with the totals
// of the run. The progress while the runs go on is console/progress_board.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "link/run_record.h"

namespace mub::tool {

// "COM3: ok, VQ-EMU 1.0 1.00, 4.731 s, 313/313 blocks, 2 resends: 升级完成！ 耗时:4.702秒",
// its texts as the console shows them. Where the port failed, the reason
// and the system's error stand before the message; where the tool has a
// word of its own on the reason (ReasonAdvice), the reason and that word.
std::string SummaryLine(const MachineRecord& r);
// One JSON object on one line, UTF-8.
std::string JsonLine(const MachineRecord& r, const RunContext& context);
// One CSV row, texts as the console shows them.
std::string CsvRow(const MachineRecord& r, const RunContext& context);

// How many machines ended how: ok, unconfirmed, failed and stopped, and each
// reason. Any thread may add and read (a station prints them while its
// ports go on).
class RunTotals {
public:
    void add(const MachineRecord& r);
    // "totals: 3 ok, 1 unconfirmed, 2 failed, 0 stopped (ok 3, unconfirmed 1,
    // timeout 1, refused_model 1)": the reasons that occurred, in the order
    // of their codes.
    std::string line() const;
    // {"totals":{"ok":3,"unconfirmed":1,"failed":2,"stopped":0,"reasons":{...}}}
    std::string json() const;

private:
    mutable std::mutex lock_;
    size_t results_[4] = {};
    size_t reasons_[REASON_COUNT] = {};
};

// Where the records go as each machine ends: a line on standard output
// (summary or JSON) and a row of the CSV log, each flushed and synced
// before write returns, so that a process killed afterwards keeps them.
// Any thread may write; one lock keeps the records whole and in order.
class RecordSink {
public:
    RecordSink(RunContext context, bool json);
    ~RecordSink();
    RecordSink(const RecordSink&) = delete;
    RecordSink& operator=(const RecordSink&) = delete;

    // Opens (or creates, with its header) the CSV log; false with the cause
    // in *problem. Called before any machine is contacted.
    bool openLog(const std::string& path, std::string* problem);
    // Writes the record and counts it in the totals. False when the log
    // could not take it (standard output is written all the same).
    bool write(const MachineRecord& r);
    const RunTotals& totals() const { return totals_; }
    // The totals line on standard error behind stamp (the time stamp of the
    // plain progress lines, or nothing), and with JSON the totals object as
    // the last line of standard output.
    void writeTotals(const std::string& stamp);
    // Standard error carries JSON progress events: the totals go there as
    // their JSON object too, so that every line of it reads as JSON.
    void totalsAsJsonOnStandardError() { errorJson_ = true; }
    // Standard output is the terminal that the progress board is drawn on:
    // each record's line goes through print (above the board) instead, so
    // that neither overwrites the other.
    void linesThrough(std::function<void(const std::string& line)> print) {
        print_ = std::move(print);
    }

private:
    std::mutex lock_;
    RunContext context_;
    bool json_;
    bool errorJson_ = false;
    std::function<void(const std::string&)> print_;
    FILE* log_ = nullptr;
    std::string logPath_;
    RunTotals totals_;
};

}  // namespace mub::tool

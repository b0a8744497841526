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

}  // namespace mub::tool

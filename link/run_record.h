// The record of one run at one machine, as both front ends keep it: the
// package tool in its log (--log) and the window in records.csv beside
// cfg.ini, with the same columns, reason codes and CSV rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/outcome.h"

namespace mub {

// UNCONFIRMED: the upgrade ran to its end, but an answer of the machine
// went missing on the way, so it may hold a block twice: upgrade it again.
enum class RunResult { OK, UNCONFIRMED, FAILED, STOPPED };

const char* RunResultName(RunResult result);

// The result a reason counts as.
RunResult ResultOf(Reason reason);

// What every record of one command (or one start of the window) shares:
// the package and where and under which run it went. In the package tool
// the command line's and the system's texts are UTF-8, the package's own
// code page 936; in the window all of them are code page 936.
struct RunContext {
    std::string packageFile;
    std::string packageModel, packageHardwareVersion, packageSoftwareVersion;
    // Lower-case hex; empty for a model detection.
    std::string imageSha256;
    std::string station;
    std::string run;
};

// One attempt at one machine. The machine's texts, the message and the
// system's error are code page 936 (on Linux the error is the line's
// English text); port and label UTF-8 in the package tool, code page 936
// in the window.
struct MachineRecord {
    std::string port;
    std::string label;
    std::string model, hardwareVersion, softwareVersion;
    // What the machine answered before; the package's version once it holds
    // the package (ok and unconfirmed), empty otherwise.
    std::string softwareVersionBefore, softwareVersionAfter;
    RunResult result = RunResult::FAILED;
    Reason reason = Reason::LINK_LOST;
    std::string message;
    // The operating system's words for the port's failure, where known.
    std::string systemError;
    uint32_t elapsedMs = 0;
    // Blocks the machine acknowledged, of the image's; frames sent again.
    size_t blocks = 0, totalBlocks = 0, resends = 0;
    // ISO 8601 with the offset from UTC, when the machine ended.
    std::string time;
    // The package was only judged against the machine: ok says that it
    // would go in, and the machine is as it was.
    bool dryRun = false;
};

// One id for every record of a command (or of one start of the window):
// its start in UTC and a random part, "20260314T012653Z-3f9c2a1b".
std::string NewRunId();

// What the window said as the run ended, for the record's message: the
// last text said in the message area and the last that replaced it whole
// (line breaks folded into spaces), and the completion's text that the
// warning of a lost answer follows.
struct RunTexts {
    std::string lastSaid, lastReplacement, completion;
};

// The record of a run from its outcome and its texts. upgrade: the run was
// an upgrade (not a model detection), so the package's blocks count and its
// version is the machine's once it holds the image. Port, label and time
// are the caller's.
MachineRecord RecordOf(const RunOutcome& outcome, const RunTexts& said,
                       const std::string& packageSoftwareVersion, size_t imageSize, bool upgrade,
                       bool dryRun);

// How a front end writes the two kinds of text into a CSV field: the
// system's (code page 936) and its own (a label, a station's name, a path).
struct CsvTexts {
    std::string (*system)(const std::string&);
    std::string (*own)(const std::string&);
};

// Milliseconds as seconds with three decimals, "4.057", as records give
// the elapsed time.
std::string RecordSeconds(uint32_t ms);

std::string CsvHeader();
// One row of the log, without its line end.
std::string CsvRow(const MachineRecord& r, const RunContext& context, const CsvTexts& texts);

// The rules of a record file that rows are appended to, for both front
// ends. How many bytes of its start the header check reads.
size_t RecordHeadSize();
// What goes into the file before its next row, judged by its size, its
// first RecordHeadSize() bytes (fewer when it is shorter) and its last byte:
// an empty file gets the header line; a file whose last row was cut short
// (a run that ended as the disk filled, a copy that lost its end) gets a
// line end, so that the next row starts a row of its own. False when the
// file begins with another first line than this version's header: its rows
// have other columns.
bool RecordFileLead(uint64_t size, const std::string& head, char last, std::string* lead);

}  // namespace mub

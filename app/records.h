// The window's records: every upgrade it ends (completed, with the warning
// of a lost answer or without, failed, stopped, refused, declined) appends
// one row to records.csv beside cfg.ini as it ends, written through to the
// disk, with the columns, reason codes and CSV rules of the package tool's
// log. The label is empty and the station is the computer's name. A model
// detection writes none.
//
// A row that cannot be written changes nothing of the upgrade's result or
// texts. It is kept, and the rows kept are written in order before the
// next row as soon as the file can be written again: at the next row's
// end, and at the close of the window. The operator is told once, in the
// message area after the run's own lines, when a row is first kept, and
// again only after the rows kept have been written; a close that still
// cannot write them says so in a box before the program ends.
//
// The file is opened for each write, sharing reading and writing, so that
// a program that reads it, or the package tool's log in it, blocks no row
// unless that program itself refuses to share.
#pragma once

#include <string>
#include <vector>

#include "app/shell_win.h"
#include "link/link.h"
#include "link/outcome.h"
#include "link/run_record.h"

namespace mub {

struct Program;

constexpr const char* RECORDS_FILE_NAME = "records.csv";

class WindowRecords : public RunObserver {
public:
    WindowRecords(WinShell& shell, Program& program);

    // An upgrade's run begins with its first phase and ends with the last.
    void onPhase(RunPhase phase) override { runOpen_ = phase != RunPhase::ENDED; }
    void onCompleted(bool) override { completion_ = shell_.lastSaid(); }
    void onEnded(const RunOutcome& outcome) override;

    // The window closes: an upgrade that has begun and not yet ended is
    // stopped by it and its row written (a stop's, with the blocks the
    // machine acknowledged), with the rows kept before it. Nothing on the
    // window changes.
    void windowClosing(Link& link);
    // Last of the close: a box tells the operator how many rows are still
    // kept, and why they cannot be written; nothing when none is.
    void tellKeptRowsLost();

    // Where the rows go, for a test or the operator.
    const std::string& path() const { return path_; }

private:
    // The rows kept, written in order; true when none is left.
    bool writeKept();

    WinShell& shell_;
    Program& program_;
    std::string path_;
    std::string runId_;
    std::string completion_;
    std::vector<std::string> kept_;
    // Why the rows kept could not be written, the last time.
    std::string problem_;
    bool runOpen_ = false;
    bool closing_ = false;
    bool told_ = false;
};

// Appends the rows (without their line ends), in order, to the log at path
// in one write, creating it with the header, giving a last row that lost
// its line end one first; a log whose header is another version's takes
// nothing. False with the cause in *problem.
bool AppendRecordRows(const std::string& path, const std::vector<std::string>& rows,
                      std::string* problem);

}  // namespace mub

// The window's records: every upgrade it ends (completed, with the warning
// of a lost answer or without, failed, stopped, refused, declined) appends
// one row to records.csv beside cfg.ini as it ends, written through to the
// disk, with the columns, reason codes and CSV rules of the package tool's
// log. The label is empty and the station is the computer's name. A model
// detection writes none.
//
// A row that cannot be written changes nothing of the upgrade's result or
// texts: the operator is told once per start of the program, in the
// message area after the run's own lines.
#pragma once

#include <string>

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
    // machine acknowledged). Nothing on the window changes.
    void windowClosing(Link& link);

    // Where the rows go, for a test or the operator.
    const std::string& path() const { return path_; }

private:
    WinShell& shell_;
    Program& program_;
    std::string path_;
    std::string runId_;
    std::string completion_;
    bool runOpen_ = false;
    bool closing_ = false;
    bool told_ = false;
};

// Appends the row (without its line end) to the log at path, creating it
// with the header, giving a last row that lost its line end one first; a
// log whose header is another version's takes nothing. False with the
// cause in *problem.
bool AppendRecordRow(const std::string& path, const std::string& row, std::string* problem);

}  // namespace mub

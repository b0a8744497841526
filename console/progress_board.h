// What `mubtool upgrade` shows while its machines run: on a terminal a
// board that fits the screen, rewritten in place; on anything else plain
// lines with a time stamp; or, for a dashboard, one JSON event a line.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/text_width.h"
#include "link/outcome.h"

namespace mub::tool {

enum class BoardStyle { TERMINAL, PLAIN, JSON };

// A terminal's size; a terminal that does not tell its size is taken for
// the classic 24 by 80.
struct TerminalCells {
    int rows = 24, columns = 80;
};

// The board's lines on a terminal of the given size, for the machines as
// they stand (each machine's line given whole): one line per machine
// while they fit above the cursor's line, else a line of counts followed
// by the machines furthest behind. Every line is cut to one column less
// than the width, so that no terminal wraps it.
struct BoardMachine {
    std::string line;
    RunPhase phase = RunPhase::CONNECTING;
    int percent = -1;
    std::string result;  // once ENDED: "ok", "failed", ...
};
std::vector<std::string> BoardLines(const std::vector<BoardMachine>& machines, TerminalCells size,
                                    ConsoleEncoding encoding);

// One entry per machine, named as the command line names it (UTF-8). Any
// thread may report; one lock keeps the output whole.
class ProgressBoard {
public:
    struct Output {
        FILE* stream = stderr;
        BoardStyle style = BoardStyle::PLAIN;
        ConsoleEncoding encoding = ConsoleEncoding::UTF8;
        // The terminal's size, asked again at every draw, so that a resized
        // window gets a board of its new size; false when it cannot be told.
        std::function<bool(TerminalCells*)> size;
        std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    };

    ProgressBoard(Output output, std::vector<std::string> machines);
    // A new run of the machine's entry begins (a station's next machine on
    // the same port, or a retry): its phase starts again from connecting.
    void begin(size_t machine);
    // phase: where the run stands, as the run reports it; said: its last
    // message (code page 936); percent -1 before the transfer.
    void report(size_t machine, RunPhase phase, const std::string& said, int percent);
    // The run's end: its result ("ok", "failed", ...) and its message.
    void ended(size_t machine, const std::string& result, const std::string& said);
    // A line of its own between the progress (a station's totals every
    // minute, a record on the board's own terminal): on a terminal above
    // the board, which is drawn again below it; among plain lines with the
    // time stamp that every one of them has; the JSON form with JSON
    // events. In the console's encoding.
    void note(const std::string& plain, const std::string& json);
    // Leaves the board: what is printed next goes below it.
    void close();

private:
    struct Machine {
        std::string name;  // in the console's encoding
        std::string nameUtf8;
        std::string said;  // code page 936
        int percent = -1;
        RunPhase phase = RunPhase::CONNECTING;
        std::string result;
        std::string plainShown;
        std::string jsonShown;
    };
    std::string lineOf(const Machine& m, bool tenths) const;
    void changed(Machine& m);
    void drawTerminal();

    std::mutex lock_;
    Output out_;
    std::vector<Machine> machines_;
    std::vector<std::string> shown_;
    TerminalCells shownSize_;
    bool closed_ = false;
};

}  // namespace mub::tool

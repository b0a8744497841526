// What `mubtool upgrade` shows while its machines run.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace mub::tool {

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

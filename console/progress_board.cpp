#include "console/progress_board.h"

#include "console/platform.h"

namespace mub::tool {

ProgressBoard::ProgressBoard(FILE* stream, bool terminal, std::vector<std::string> labels)
    : stream_(stream),
      terminal_(terminal),
      labels_(std::move(labels)),
      said_(labels_.size()),
      percent_(labels_.size(), -1),
      shown_(labels_.size()) {}

std::string ProgressBoard::lineOf(size_t run) const {
    std::string line = labels_[run] + ": ";
    // A plain line gives the tenth the transfer has reached, not each step.
    int percent = percent_[run];
    if (percent >= 0 && !terminal_) percent = percent / 10 * 10;
    if (percent >= 0) line += std::to_string(percent) + "% ";
    return line + ConsoleText(said_[run]);
}

void ProgressBoard::draw(size_t run) {
    std::string line = lineOf(run);
    if (line == shown_[run]) return;
    shown_[run] = line;
    if (!terminal_) {
        std::fputs((line + "\n").c_str(), stream_);
        std::fflush(stream_);
        return;
    }
    std::string out;
    if (!drawn_) {
        // The board's lines, once; from then on each is rewritten where it is.
        for (size_t i = 0; i < labels_.size(); ++i) out += lineOf(i) + "\n";
        drawn_ = true;
    }
    size_t up = labels_.size() - run;
    out += "\x1b[" + std::to_string(up) + "A\r\x1b[2K" + line + "\r\x1b[" + std::to_string(up) + "B";
    std::fwrite(out.data(), 1, out.size(), stream_);
    std::fflush(stream_);
}

void ProgressBoard::report(size_t run, const std::string& said, int percent) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_ || run >= labels_.size()) return;
    said_[run] = said;
    percent_[run] = percent;
    draw(run);
}

void ProgressBoard::close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
}

}  // namespace mub::tool

#include "console/progress_board.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

#include "base/text.h"
#include "base/text_codec.h"
#include "base/time_text.h"

namespace mub::tool {
namespace {

// Control bytes would move the cursor: the board shows them as spaces.
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

bool Ended(const BoardMachine& m) { return m.phase == RunPhase::ENDED; }

// Which machines a folded board shows first: those still running, the
// one furthest behind first (by phase, then by the tenth of its transfer);
// then the ended ones that need a look; the
// upgraded ones last.
int Rank(const BoardMachine& m) {
    if (!Ended(m)) return 0;
    return m.result == "ok" ? 2 : 1;
}

// The results in the order a supervisor reads them, the good ones first;
// any other after them.
size_t ResultPlace(const std::string& result) {
    static const char* const kOrder[] = {"ok", "unconfirmed", "failed", "stopped"};
    return static_cast<size_t>(std::find(std::begin(kOrder), std::end(kOrder), result) -
                               std::begin(kOrder));
}

// The counts of a folded board: the results first, which a supervisor
// reads first and a cut to the width spares longest, then the phases of
// the machines still running.
std::string CountsLine(const std::vector<BoardMachine>& machines) {
    std::map<RunPhase, size_t> running;
    std::vector<std::pair<std::string, size_t>> ended;
    for (const BoardMachine& m : machines) {
        if (!Ended(m)) {
            ++running[m.phase];
            continue;
        }
        auto it = std::find_if(ended.begin(), ended.end(),
                               [&](const auto& e) { return e.first == m.result; });
        if (it == ended.end())
            ended.emplace_back(m.result, 1);
        else
            ++it->second;
    }
    std::stable_sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) {
        return ResultPlace(a.first) < ResultPlace(b.first);
    });
    std::string line = std::to_string(machines.size()) + " machines:";
    const char* sep = " ";
    for (const auto& [result, n] : ended) {
        line += sep + std::to_string(n) + " " + result;
        sep = ", ";
    }
    for (const auto& [phase, n] : running) {
        line += sep + std::to_string(n) + " " + RunPhaseName(phase);
        sep = ", ";
    }
    return line;
}

}  // namespace

std::vector<std::string> BoardLines(const std::vector<BoardMachine>& machines, TerminalCells size,
                                    ConsoleEncoding encoding) {
    // One row stays below the board for the cursor; a line as wide as the
    // screen would wrap at once on some terminals, hence one column less.
    const size_t rows = static_cast<size_t>(std::max(size.rows - 1, 1));
    const int width = std::max(size.columns - 1, 1);
    std::vector<std::string> lines;
    if (machines.size() <= rows) {
        for (const BoardMachine& m : machines)
            lines.push_back(CutToColumns(Printable(m.line), encoding, width));
        return lines;
    }
    std::vector<size_t> order(machines.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const BoardMachine &x = machines[a], &y = machines[b];
        if (Rank(x) != Rank(y)) return Rank(x) < Rank(y);
        if (Rank(x) != 0) return false;
        if (x.phase != y.phase) return x.phase < y.phase;
        // By tenths, so that machines that go at the same pace do not
        // swap rows at every step.
        return x.percent / 10 < y.percent / 10;
    });
    lines.push_back(CutToColumns(CountsLine(machines), encoding, width));
    for (size_t k = 0; k + 1 < rows; ++k)
        lines.push_back(CutToColumns(Printable(machines[order[k]].line), encoding, width));
    return lines;
}

ProgressBoard::ProgressBoard(Output output, std::vector<std::string> machines)
    : out_(std::move(output)) {
    for (std::string& name : machines) {
        Machine m;
        m.nameUtf8 = name;
        std::string cp936;
        m.name = out_.encoding == ConsoleEncoding::CP936 && Utf8ToCp936(name, &cp936) ? cp936
                                                                                    : name;
        machines_.push_back(std::move(m));
    }
}

std::string ProgressBoard::lineOf(const Machine& m, bool tenths) const {
    std::string line = m.name + ": ";
    if (m.phase == RunPhase::ENDED) line += m.result + ": ";
    // A plain line gives the tenth the transfer has reached, not each step.
    int percent = m.phase == RunPhase::ENDED ? -1 : m.percent;
    if (percent >= 0 && tenths) percent = percent / 10 * 10;
    if (percent >= 0) line += std::to_string(percent) + "% ";
    return line + (out_.encoding == ConsoleEncoding::CP936 ? m.said
                                                          : Cp936ToUtf8ForDisplay(m.said));
}

void ProgressBoard::changed(Machine& m) {
    if (out_.style == BoardStyle::TERMINAL) {
        drawTerminal();
        return;
    }
    std::string line;
    if (out_.style == BoardStyle::PLAIN) {
        std::string now = lineOf(m, true);
        if (now == m.plainShown) return;
        m.plainShown = now;
        line = IsoLocalTime(out_.now(), false) + " " + now;
    } else {
        const int percent = m.phase == RunPhase::ENDING || m.result == "ok" ? 100
                            : m.percent < 0                                ? 0
                                                                           : m.percent;
        std::string event = "{\"machine\":" + JsonString(m.nameUtf8) + ",\"phase\":\"" +
                            RunPhaseName(m.phase) + "\",\"percent\":" + std::to_string(percent);
        if (m.phase == RunPhase::ENDED) event += ",\"result\":" + JsonString(m.result);
        event += ",\"message\":" + JsonString(Cp936ToUtf8ForDisplay(m.said));
        if (event == m.jsonShown) return;
        m.jsonShown = event;
        line = event + ",\"time\":\"" + IsoLocalTime(out_.now(), true) + "\"}";
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), out_.stream);
    std::fflush(out_.stream);
}

void ProgressBoard::drawTerminal() {
    TerminalCells size;
    if (out_.size && !out_.size(&size)) size = TerminalCells();
    std::vector<BoardMachine> now;
    for (const Machine& m : machines_)
        now.push_back({lineOf(m, false), m.phase, m.percent, m.result});
    std::vector<std::string> lines = BoardLines(now, size, out_.encoding);

    std::string out;
    if (shown_.empty() || size.rows != shownSize_.rows || size.columns != shownSize_.columns) {
        if (!shown_.empty()) {
            // A new size: the old board goes (as far up as the screen
            // reaches) and the new one is drawn whole in its place.
            const size_t up = std::min(shown_.size(), static_cast<size_t>(std::max(size.rows - 1, 1)));
            out += "\r\x1b[" + std::to_string(up) + "A\x1b[J";
        }
        for (const std::string& line : lines) out += line + "\n";
    } else {
        // Each changed line rewritten where it stands: up to it, cleared,
        // written, back down to the cursor's line.
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == shown_[i]) continue;
            const std::string up = std::to_string(lines.size() - i);
            out += "\x1b[" + up + "A\r\x1b[2K" + lines[i] + "\r\x1b[" + up + "B";
        }
    }
    shown_ = lines;
    shownSize_ = size;
    if (out.empty()) return;
    std::fwrite(out.data(), 1, out.size(), out_.stream);
    std::fflush(out_.stream);
}

void ProgressBoard::begin(size_t machine) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_ || machine >= machines_.size()) return;
    Machine& m = machines_[machine];
    m.said.clear();
    m.percent = -1;
    m.phase = RunPhase::CONNECTING;
    m.result.clear();
}

void ProgressBoard::note(const std::string& plain, const std::string& json) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return;
    std::string out;
    if (out_.style == BoardStyle::TERMINAL && !shown_.empty()) {
        // The board goes, the line takes its place, and the board comes
        // back whole below it.
        const size_t up =
            std::min(shown_.size(), static_cast<size_t>(std::max(shownSize_.rows - 1, 1)));
        out = "\r\x1b[" + std::to_string(up) + "A\x1b[J";
    }
    if (out_.style == BoardStyle::PLAIN) out += IsoLocalTime(out_.now(), false) + " ";
    out += (out_.style == BoardStyle::JSON ? json : plain) + "\n";
    std::fwrite(out.data(), 1, out.size(), out_.stream);
    std::fflush(out_.stream);
    if (out_.style == BoardStyle::TERMINAL) {
        shown_.clear();
        drawTerminal();
    }
}

void ProgressBoard::report(size_t machine, RunPhase phase, const std::string& said, int percent) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_ || machine >= machines_.size()) return;
    Machine& m = machines_[machine];
    if (m.phase == RunPhase::ENDED) return;
    m.said = said;
    m.percent = percent;
    m.phase = std::max(m.phase, phase);
    changed(m);
}

void ProgressBoard::ended(size_t machine, const std::string& result, const std::string& said) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_ || machine >= machines_.size()) return;
    Machine& m = machines_[machine];
    m.said = said;
    m.result = result;
    m.phase = RunPhase::ENDED;
    changed(m);
}

void ProgressBoard::close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
}

}  // namespace mub::tool

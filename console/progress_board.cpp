#include "console/progress_board.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>

#include "base/text.h"
#include "base/text_codec.h"
#include "console/console_shell.h"
#include "console/platform.h"
#include "link/link_texts.h"

namespace mub::tool {
namespace {

// The length of the UTF-8 sequence that starts with b, and its code point;
// a byte that starts none counts as one character of its own.
size_t Utf8Char(const std::string& s, size_t at, uint32_t* code) {
    const unsigned char b = static_cast<unsigned char>(s[at]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || at + n > s.size()) {
        *code = 0xFFFD;
        return 1;
    }
    uint32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const unsigned char t = static_cast<unsigned char>(s[at + k]);
        if ((t & 0xC0) != 0x80) {
            *code = 0xFFFD;
            return 1;
        }
        c = c << 6 | (t & 0x3F);
    }
    *code = c;
    return n;
}

int CodeColumns(uint32_t c) {
    struct Range {
        uint32_t first, last;
    };
    // East Asian wide and full-width characters, and those of ambiguous
    // width that code page 936 holds (general punctuation, symbols, box
    // drawing, the replacement character): a terminal in a Chinese setting
    // shows them two columns wide.
    static const Range kTwo[] = {
        {0x00A1, 0x00FF}, {0x0391, 0x03C9}, {0x0401, 0x0451}, {0x1100, 0x115F},
        {0x2010, 0x206F}, {0x2100, 0x27BF}, {0x2E80, 0x303E}, {0x3041, 0x33FF},
        {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},
        {0xE000, 0xFAFF}, {0xFE10, 0xFE19}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6}, {0xFFFD, 0xFFFD}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
        {0x20000, 0x3FFFD},
    };
    for (const Range& r : kTwo)
        if (c >= r.first && c <= r.last) return 2;
    return 1;
}

// The length and columns of the character at the offset.
size_t NextChar(const std::string& s, size_t at, ConsoleEncoding encoding, int* columns) {
    const unsigned char b = static_cast<unsigned char>(s[at]);
    if (encoding == ConsoleEncoding::CP936) {
        // A lead byte and its trail byte make one character two columns wide.
        bool pair = b >= 0x81 && b <= 0xFE && at + 1 < s.size();
        *columns = pair ? 2 : 1;
        return pair ? 2 : 1;
    }
    uint32_t code;
    size_t n = Utf8Char(s, at, &code);
    *columns = CodeColumns(code);
    return n;
}

// Control bytes would move the cursor: the board shows them as spaces.
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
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

int DisplayColumns(const std::string& text, ConsoleEncoding encoding) {
    int total = 0, columns = 0;
    for (size_t at = 0; at < text.size(); total += columns)
        at += NextChar(text, at, encoding, &columns);
    return total;
}

std::string CutToColumns(const std::string& text, ConsoleEncoding encoding, int columns) {
    size_t at = 0;
    int used = 0;
    while (at < text.size()) {
        int width;
        size_t n = NextChar(text, at, encoding, &width);
        if (used + width > columns) break;
        used += width;
        at += n;
    }
    return text.substr(0, at);
}

std::string IsoLocalTime(std::chrono::system_clock::time_point when, bool milliseconds) {
    using namespace std::chrono;
    const int64_t ms = duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    std::tm local{};
    if (!LocalTime(static_cast<std::time_t>(seconds), &local)) return std::string();
    const int64_t localSeconds =
        DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday)) * 86400 +
        local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    const int64_t offset = (localSeconds - seconds) / 60;
    const int64_t absOffset = offset < 0 ? -offset : offset;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out = text;
    if (milliseconds) {
        std::snprintf(text, sizeof text, ".%03d", static_cast<int>(ms - seconds * 1000));
        out += text;
    }
    std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+',
                  static_cast<int>(absOffset / 60), static_cast<int>(absOffset % 60));
    return out + text;
}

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

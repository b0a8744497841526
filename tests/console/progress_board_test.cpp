// The progress board of `mubtool upgrade` as a terminal shows it: its output
// is fed to a small terminal (cursor moves, erase, wrapping and scrolling
// as a VT100 does them) and the screen is checked after every report.
#include "console/progress_board.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "base/text.h"
#include "base/text_codec.h"
#include "console/console_shell.h"
#include "link/link_texts.h"
#include "tests/support/time_zone.h"

namespace mub::tool {
namespace {

using test::SetTimeZone;

// A terminal of rows by columns. Characters are kept as the bytes that
// make them, each wide one in its first cell with an empty cell behind.
class Screen {
public:
    Screen(int rows, int columns, ConsoleEncoding encoding, int cursorRow)
        : rows_(rows), columns_(columns), encoding_(encoding), row_(cursorRow),
          cells_(static_cast<size_t>(rows), Row(static_cast<size_t>(columns))) {}

    void feed(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const unsigned char b = static_cast<unsigned char>(bytes[at]);
            if (b == 0x1B) {
                at = escape(bytes, at);
            } else if (b == '\n') {
                // The tty's output processing turns it into CR LF.
                column_ = 0;
                lineFeed();
                ++at;
            } else if (b == '\r') {
                column_ = 0;
                ++at;
            } else if (b < 0x20) {
                ADD_FAILURE() << "control byte " << int(b);
                ++at;
            } else {
                size_t n = 1;
                int width = 1;
                if (encoding_ == ConsoleEncoding::CP936 && b >= 0x81) {
                    n = 2;
                    width = 2;
                } else if (encoding_ == ConsoleEncoding::UTF8 && b >= 0x80) {
                    n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
                    width = Wide(bytes.substr(at, n)) ? 2 : 1;
                }
                put(bytes.substr(at, n), width);
                at += n;
            }
        }
    }

    // As a terminal window made smaller or larger: rows leave at the top
    // while the cursor would fall off the bottom; lines are cut, not
    // flowed again.
    void resize(int rows, int columns) {
        while (static_cast<int>(cells_.size()) > rows) {
            if (row_ >= rows) {
                cells_.erase(cells_.begin());
                --row_;
            } else {
                cells_.pop_back();
            }
        }
        while (static_cast<int>(cells_.size()) < rows) cells_.push_back(Row());
        for (Row& r : cells_) r.resize(static_cast<size_t>(columns));
        rows_ = rows;
        columns_ = columns;
        if (column_ >= columns) column_ = columns - 1;
    }

    // The text of a row in UTF-8, without the blanks at its end.
    std::string line(int row) const {
        std::string s;
        for (const std::string& cell : cells_[static_cast<size_t>(row)])
            s += cell.empty() ? std::string(" ") : cell == kBehindWide ? std::string() : cell;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return encoding_ == ConsoleEncoding::CP936 ? Cp936ToUtf8ForDisplay(s) : s;
    }

    int row() const { return row_; }
    int column() const { return column_; }
    int rows() const { return rows_; }
    bool wrapped() const { return wrapped_; }

private:
    using Row = std::vector<std::string>;
    static constexpr const char* kBehindWide = "\x01";

    // The CJK characters and full-width forms, as a terminal draws them.
    static bool Wide(const std::string& utf8) {
        uint32_t c = static_cast<unsigned char>(utf8[0]) & 0x0F;
        for (size_t k = 1; k < utf8.size(); ++k) c = c << 6 | (utf8[k] & 0x3F);
        if (utf8.size() != 3) return utf8.size() == 4;
        return (c >= 0x3000 && c <= 0x303F) || (c >= 0x4E00 && c <= 0x9FFF) ||
               (c >= 0xFF00 && c <= 0xFF60);
    }

    void lineFeed() {
        if (row_ + 1 < rows_) {
            ++row_;
            return;
        }
        cells_.erase(cells_.begin());
        cells_.push_back(Row(static_cast<size_t>(columns_)));
    }

    void put(const std::string& character, int width) {
        if (column_ + width > columns_) {
            wrapped_ = true;
            column_ = 0;
            lineFeed();
        }
        Row& r = cells_[static_cast<size_t>(row_)];
        r[static_cast<size_t>(column_)] = character;
        if (width == 2) r[static_cast<size_t>(column_) + 1] = kBehindWide;
        // After the last column the cursor waits there (column_ ==
        // columns_) until the next character, which wraps.
        column_ += width;
    }

    size_t escape(const std::string& bytes, size_t at) {
        if (at + 1 >= bytes.size() || bytes[at + 1] != '[') {
            ADD_FAILURE() << "lone escape";
            return at + 1;
        }
        size_t k = at + 2;
        int n = 0;
        bool any = false;
        while (k < bytes.size() && bytes[k] >= '0' && bytes[k] <= '9') {
            n = n * 10 + (bytes[k++] - '0');
            any = true;
        }
        if (k >= bytes.size()) {
            ADD_FAILURE() << "cut escape";
            return k;
        }
        const char op = bytes[k];
        if (!any) n = op == 'A' || op == 'B' ? 1 : 0;
        column_ = std::min(column_, columns_ - 1);
        Row& r = cells_[static_cast<size_t>(row_)];
        switch (op) {
        case 'A': row_ = std::max(row_ - n, 0); break;
        case 'B': row_ = std::min(row_ + n, rows_ - 1); break;
        case 'K':
            EXPECT_EQ(n, 2) << "only the whole line is erased";
            for (std::string& cell : r) cell.clear();
            break;
        case 'J':
            EXPECT_EQ(n, 0) << "only to the end of the screen";
            for (int c = column_; c < columns_; ++c) r[static_cast<size_t>(c)].clear();
            for (int y = row_ + 1; y < rows_; ++y)
                for (std::string& cell : cells_[static_cast<size_t>(y)]) cell.clear();
            break;
        default: ADD_FAILURE() << "unknown escape " << op;
        }
        return k + 1;
    }

    int rows_, columns_;
    ConsoleEncoding encoding_;
    int row_, column_ = 0;
    bool wrapped_ = false;
    std::vector<Row> cells_;
};

// What the board wrote since the last call.
class Capture {
public:
    Capture() : file_(std::tmpfile()) {}
    ~Capture() { std::fclose(file_); }
    FILE* file() { return file_; }
    std::string take() {
        std::fflush(file_);
        std::string s;
        std::fseek(file_, static_cast<long>(read_), SEEK_SET);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) s.append(buffer, n);
        read_ += s.size();
        std::fseek(file_, 0, SEEK_END);
        return s;
    }

private:
    FILE* file_;
    size_t read_ = 0;
};

std::string Folded(const char* text) { return FoldLines(text); }

// One step of a machine's run as the board hears of it.
struct Step {
    std::string said;  // code page 936
    int percent;
    const char* result;  // the end, with its result
    const char* state;   // what the counts call it from then on
};

// A run of a machine from the connection to its end, with resends on the
// way, ending ok or with the long message of a failure.
std::vector<Step> RunOf(int machine) {
    std::vector<Step> steps = {
        {kMsgConnecting, -1, nullptr, "connecting"},
        {Folded(kMsgReadingInfo), -1, nullptr, "identifying"},
        {Folded(kMsgInfoRead), -1, nullptr, "checking"},
        {Folded(kMsgUpdateStarting), -1, nullptr, "transferring"},
        {Folded(kMsgUpdating), 0, nullptr, "transferring"},
    };
    const int reach = machine % 3 == 2 ? 40 + machine : 100;
    for (int p = 3 + machine % 5; p < reach; p += 9 + machine % 4) {
        steps.push_back({Folded(kMsgUpdating), p, nullptr, "transferring"});
        if (p % 4 == 0) steps.push_back({Folded(kMsgResending), p, nullptr, "transferring"});
    }
    if (reach < 100) {
        steps.push_back({kMsgTransferTimedOut, reach, nullptr, "transferring"});
        steps.push_back({kMsgTransferTimedOut, reach, "failed", "failed"});
    } else {
        steps.push_back({Folded(kMsgUpdating), 100, nullptr, "ending"});
        std::string done = Folded((std::string(kMsgUpgradeDone) + "4.702" + kMsgSeconds).c_str());
        steps.push_back({done, 100, nullptr, "ending"});
        steps.push_back({done, 100, "ok", "ok"});
    }
    if (machine % 7 == 4) {
        // A machine that never answers: the scan's long message.
        steps = {{kMsgConnecting, -1, nullptr, "connecting"},
                 {Folded(kMsgScanTimedOut), -1, nullptr, "connecting"},
                 {Folded(kMsgScanTimedOut), -1, "failed", "failed"}};
    }
    return steps;
}

struct MachineState {
    std::string name;
    std::string line;  // UTF-8, whole
    std::string state = "connecting";
    int phase = 0, percent = -1;
    bool ended = false;
};

// The line the board gives a machine, before it is cut.
std::string WholeLine(const std::string& name, const Step& s) {
    std::string line = name + ": ";
    if (s.result) return line + s.result + ": " + Cp936ToUtf8ForDisplay(s.said);
    if (s.percent >= 0) line += std::to_string(s.percent) + "% ";
    return line + Cp936ToUtf8ForDisplay(s.said);
}

int Columns(const std::string& utf8) { return DisplayColumns(utf8, ConsoleEncoding::UTF8); }

struct BoardCase {
    const char* name;
    int rows, columns;
    size_t machines;
    ConsoleEncoding encoding;
    int cursorRow;  // where the board starts
    // A size the window takes half way through; 0: none.
    int laterRows, laterColumns;
    bool longNames;
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class TerminalBoard : public ::testing::TestWithParam<BoardCase> {};

const char* const kStates[] = {"connecting", "identifying", "checking", "transferring",
                               "ending", "ok", "failed"};

// The pairs "<number> <word>" of a line, in order.
std::vector<std::pair<int, std::string>> NumberedWords(const std::string& line) {
    std::vector<std::pair<int, std::string>> pairs;
    for (size_t at = 0; at < line.size();) {
        size_t digits = line.find_first_of("0123456789", at);
        if (digits == std::string::npos) break;
        size_t space = line.find_first_not_of("0123456789", digits);
        if (space == std::string::npos) break;
        size_t word = space + 1, end = word;
        while (end < line.size() && line[end] >= 'a' && line[end] <= 'z') ++end;
        if (line[space] == ' ' && end > word)
            pairs.emplace_back(std::stoi(line.substr(digits, space - digits)),
                               line.substr(word, end - word));
        at = end > space ? end : space;
    }
    return pairs;
}

// The phase a run reports as it says a step's text.
RunPhase PhaseNamed(const std::string& state) {
    for (RunPhase p : {RunPhase::CONNECTING, RunPhase::IDENTIFYING, RunPhase::CHECKING,
                       RunPhase::TRANSFERRING, RunPhase::ENDING})
        if (state == RunPhaseName(p)) return p;
    return RunPhase::ENDED;
}

int StateOrder(const std::string& state) {
    for (int i = 0; i < 7; ++i)
        if (state == kStates[i]) return i;
    return 99;
}

// The screen as a supervisor must find it: the board's rows directly
// above the cursor, none wrapped; each machine's row a start of its line
// as it stands now, cut no shorter than the width asks; one row per
// machine while they fit, otherwise a row of counts and the machines
// furthest behind.
void CheckScreen(const Screen& screen, const std::vector<MachineState>& machines, int columns,
                 const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_FALSE(screen.wrapped());
    ASSERT_EQ(screen.column(), 0);
    const bool fits = static_cast<int>(machines.size()) <= screen.rows() - 1;
    const int height = fits ? static_cast<int>(machines.size()) : screen.rows() - 1;
    ASSERT_GE(screen.row(), height);
    const int top = screen.row() - height;
    auto checkCut = [&](const std::string& shown, std::string whole) {
        // The screen keeps no blanks at a line's end.
        while (!whole.empty() && whole.back() == ' ') whole.pop_back();
        EXPECT_EQ(whole.compare(0, shown.size(), shown), 0) << shown << "\n" << whole;
        EXPECT_LE(Columns(shown), columns - 1) << shown;
        // Cut only where the next character would not fit (a wide one
        // may leave one column, an ambiguous one counted wide two).
        if (shown.size() < whole.size()) {
            EXPECT_GE(Columns(shown), columns - 4) << shown;
        }
    };
    if (fits) {
        for (size_t i = 0; i < machines.size(); ++i)
            checkCut(screen.line(top + static_cast<int>(i)), machines[i].line);
        return;
    }
    std::map<std::string, int> counts;
    for (const MachineState& m : machines) ++counts[m.state];
    const std::string head = screen.line(top);
    EXPECT_EQ(head.rfind(std::to_string(machines.size()) + " machines: ", 0), 0u) << head;
    std::map<std::string, int> shownCounts;
    for (const auto& [n, word] : NumberedWords(head))
        if (StateOrder(word) < 99) shownCounts[word] = n;
    // A count the cut left whole is right; uncut, all are there.
    for (const auto& [state, n] : shownCounts) EXPECT_EQ(n, counts[state]) << head;
    if (Columns(head) < columns - 4) {
        EXPECT_EQ(shownCounts, counts) << head;
    }

    std::set<size_t> shown;
    for (int r = top + 1; r < screen.row(); ++r) {
        const std::string row = screen.line(r);
        size_t who = machines.size();
        for (size_t i = 0; i < machines.size(); ++i)
            if (row.rfind(machines[i].name + ":", 0) == 0) who = i;
        ASSERT_LT(who, machines.size()) << "a row of no machine: " << row;
        EXPECT_TRUE(shown.insert(who).second) << "a machine twice: " << row;
        checkCut(row, machines[who].line);
    }
    // The rows go to the running machines first, the furthest behind
    // among them (to the tenth).
    for (size_t hidden = 0; hidden < machines.size(); ++hidden) {
        if (shown.count(hidden) || machines[hidden].ended) continue;
        for (size_t s : shown) {
            const MachineState &a = machines[s], &b = machines[hidden];
            EXPECT_FALSE(a.ended) << a.name << " shown, " << b.name << " still running";
            EXPECT_LE(std::make_pair(a.phase, a.percent / 10),
                      std::make_pair(b.phase, b.percent / 10))
                << a.name << " shown before " << b.name;
        }
    }
}

TEST_P(TerminalBoard, EveryReportLeavesEachRowToOneMachine) {
    const BoardCase& c = GetParam();
    Capture out;
    int rows = c.rows, columns = c.columns;
    ProgressBoard::Output o;
    o.stream = out.file();
    o.style = BoardStyle::TERMINAL;
    o.encoding = c.encoding;
    o.size = [&](TerminalCells* size) {
        size->rows = rows;
        size->columns = columns;
        return true;
    };
    std::vector<MachineState> machines(c.machines);
    std::vector<std::string> names;
    for (size_t i = 0; i < c.machines; ++i) {
        machines[i].name = c.longNames ? std::string(u8"左侧工位") + std::to_string(i) +
                                             u8"号-/dev/serial/by-path/pci-0000:00:14.0-usb-0:" +
                                             std::to_string(i)
                                       : "/dev/ttyUSB" + std::to_string(i + 10);
        machines[i].line = machines[i].name + ": ";
        names.push_back(machines[i].name);
    }
    ProgressBoard board(o, names);
    Screen screen(rows, columns, c.encoding, c.cursorRow);

    // The machines' steps interleaved as their threads would report them.
    std::vector<std::vector<Step>> runs;
    for (size_t i = 0; i < c.machines; ++i) runs.push_back(RunOf(static_cast<int>(i)));
    std::vector<size_t> next(c.machines, 0);
    uint32_t seed = 12345;
    size_t left = 0, done = 0;
    for (const auto& r : runs) left += r.size();
    const size_t total = left;
    while (left > 0) {
        if (c.laterRows && done++ == total / 2) {
            rows = c.laterRows;
            columns = c.laterColumns;
            screen.resize(rows, columns);
        }
        seed = seed * 1103515245 + 12345;
        size_t i = (seed >> 16) % c.machines;
        while (next[i] == runs[i].size()) i = (i + 1) % c.machines;
        const Step& s = runs[i][next[i]++];
        --left;
        if (s.result)
            board.ended(i, s.result, s.said);
        else
            board.report(i, PhaseNamed(s.state), s.said, s.percent);
        MachineState& m = machines[i];
        m.line = WholeLine(m.name, s);
        m.state = s.state;
        m.phase = StateOrder(s.state);
        m.percent = s.percent;
        m.ended = s.result != nullptr;
        screen.feed(out.take());
        CheckScreen(screen, machines, columns,
                    "after " + m.name + " " + s.state + " " + std::to_string(s.percent));
        if (HasFatalFailure() || HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TerminalBoard,
    ::testing::Values(
        BoardCase{"thirtyTwoIn24x80", 24, 80, 32, ConsoleEncoding::UTF8, 23, 0, 0, false},
        BoardCase{"thirtyTwoIn24x80FromTheTop", 24, 80, 32, ConsoleEncoding::UTF8, 0, 0, 0, false},
        BoardCase{"twoIn24x80", 24, 80, 2, ConsoleEncoding::UTF8, 5, 0, 0, false},
        BoardCase{"twentyThreeFitIn24Rows", 24, 80, 23, ConsoleEncoding::UTF8, 23, 0, 0, false},
        BoardCase{"twentyFourFoldIn24Rows", 24, 80, 24, ConsoleEncoding::UTF8, 23, 0, 0, false},
        BoardCase{"longChineseLinesIn40Columns", 10, 40, 4, ConsoleEncoding::UTF8, 9, 0, 0, true},
        BoardCase{"oddWidthSplitsNoWideCharacter", 12, 33, 6, ConsoleEncoding::UTF8, 0, 0, 0, true},
        BoardCase{"codePage936Console", 24, 80, 32, ConsoleEncoding::CP936, 23, 0, 0, false},
        BoardCase{"codePage936LongLines", 10, 41, 5, ConsoleEncoding::CP936, 9, 0, 0, true},
        BoardCase{"threeRowsForEight", 3, 80, 8, ConsoleEncoding::UTF8, 2, 0, 0, false},
        BoardCase{"windowMadeSmaller", 24, 80, 12, ConsoleEncoding::UTF8, 23, 8, 50, false},
        BoardCase{"windowMadeLarger", 8, 50, 12, ConsoleEncoding::UTF8, 7, 30, 100, false}),
    [](const ::testing::TestParamInfo<BoardCase>& info) { return std::string(info.param.name); });

// The board's output to a terminal of a fixed size.
ProgressBoard::Output TerminalOf(Capture& out, int rows, int columns) {
    ProgressBoard::Output o;
    o.stream = out.file();
    o.style = BoardStyle::TERMINAL;
    o.size = [rows, columns](TerminalCells* size) {
        size->rows = rows;
        size->columns = columns;
        return true;
    };
    return o;
}

// The old board's failure, seen on its own: with more machines than rows
// the first draw scrolls the top ones away, and a rewrite climbing up to
// them lands on another machine's row.
TEST(TerminalBoard, MoreMachinesThanRowsNeverClimbAboveTheScreen) {
    Capture out;
    ProgressBoard::Output o = TerminalOf(out, 24, 80);
    std::vector<std::string> names;
    for (int i = 0; i < 32; ++i) names.push_back("m" + std::to_string(i));
    ProgressBoard board(o, names);
    for (size_t i = 0; i < names.size(); ++i) board.report(i, RunPhase::CONNECTING, kMsgConnecting, -1);
    const std::string drawn = out.take();
    for (size_t at = drawn.find("\x1b["); at != std::string::npos; at = drawn.find("\x1b[", at + 1)) {
        size_t end = drawn.find_first_not_of("0123456789", at + 2);
        if (end != std::string::npos && drawn[end] == 'A') {
            EXPECT_LE(std::stoi(drawn.substr(at + 2, end - at - 2)), 23) << "climbs past the top";
        }
    }
}

// 2026-12-25 11:04:05.123 UTC.
const std::chrono::system_clock::time_point kWhen =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1798196645123LL));

// The plain and JSON outputs of one machine's run, line for line.
// A station serves one machine after another on each port, and prints
// its totals every minute between the progress: the next machine's run on
// an entry shows from its start again, and a note goes above the board,
// every row of which stays its machine's.
TEST(TerminalBoard, AStationsNextMachineAndItsNotesKeepTheRows) {
    Capture out;
    ProgressBoard::Output o = TerminalOf(out, 8, 60);
    ProgressBoard board(o, {"COM3", "COM4"});
    Screen screen(8, 60, ConsoleEncoding::UTF8, 7);
    board.report(0, RunPhase::CONNECTING, kMsgConnecting, -1);
    board.report(1, RunPhase::CONNECTING, kMsgConnecting, -1);
    board.ended(0, "ok", Folded(kMsgUpgradeDone));
    screen.feed(out.take());
    EXPECT_EQ(screen.line(6), u8"COM4: 联机中...");
    EXPECT_EQ(screen.line(5), u8"COM3: ok: 升级完成！ 耗时:");

    board.begin(0);
    board.report(0, RunPhase::CONNECTING, kMsgConnecting, -1);
    board.report(1, RunPhase::TRANSFERRING, Folded(kMsgUpdating), 40);
    board.note("totals: 1 ok, 0 unconfirmed, 0 failed, 0 stopped (ok 1)", "{}");
    board.report(0, RunPhase::TRANSFERRING, Folded(kMsgUpdating), 10);
    screen.feed(out.take());
    EXPECT_FALSE(screen.wrapped());
    EXPECT_EQ(screen.line(4), "totals: 1 ok, 0 unconfirmed, 0 failed, 0 stopped (ok 1)");
    EXPECT_EQ(screen.line(5), u8"COM3: 10% 更新中！请稍等...");
    EXPECT_EQ(screen.line(6), u8"COM4: 40% 更新中！请稍等...");
    EXPECT_EQ(screen.row(), 7);
}

class StreamBoard : public ::testing::Test {
protected:
    void SetUp() override { SetTimeZone("CST-8"); }
    void TearDown() override { SetTimeZone("UTC0"); }

    std::vector<std::string> run(BoardStyle style, ConsoleEncoding encoding) {
        ProgressBoard::Output o;
        o.stream = out_.file();
        o.style = style;
        o.encoding = encoding;
        o.now = [] { return kWhen; };
        ProgressBoard board(o, {u8"工位\"1\"", "/dev/ttyUSB1"});
        board.report(0, RunPhase::CONNECTING, kMsgConnecting, -1);
        board.report(1, RunPhase::CONNECTING, kMsgConnecting, -1);
        board.report(0, RunPhase::IDENTIFYING, Folded(kMsgReadingInfo), -1);
        board.report(0, RunPhase::CHECKING, Folded(kMsgInfoRead), -1);
        board.report(0, RunPhase::TRANSFERRING, Folded(kMsgUpdateStarting), -1);
        for (int p = 0; p <= 100; ++p)
            board.report(0, p < 100 ? RunPhase::TRANSFERRING : RunPhase::ENDING,
                         Folded(kMsgUpdating), p);
        board.ended(0, "ok", Folded((std::string(kMsgUpgradeDone) + "1.2" + kMsgSeconds).c_str()));
        board.ended(1, "failed", kMsgTransferTimedOut);
        board.close();
        board.report(1, RunPhase::CONNECTING, kMsgConnecting, -1);
        std::vector<std::string> lines;
        std::string all = out_.take(), line;
        for (char ch : all) {
            if (ch != '\n') {
                line += ch;
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        EXPECT_EQ(line, "") << "a line without its end";
        return lines;
    }

    Capture out_;
};

TEST_F(StreamBoard, PlainLinesAtEachChangeAndEachTenth) {
    const std::string t = "2026-12-25T19:04:05+08:00 ";
    const std::string a = t + u8"工位\"1\": ";
    std::vector<std::string> expected = {
        a + u8"联机中...", t + u8"/dev/ttyUSB1: 联机中...", a + u8"开始读取机器信息...",
        a + u8"机器信息读取成功！", a + u8"开始更新..."};
    for (int p = 0; p <= 100; p += 10) expected.push_back(a + std::to_string(p) + u8"% 更新中！请稍等...");
    expected.push_back(a + u8"ok: 升级完成！ 耗时:1.2秒");
    expected.push_back(t + u8"/dev/ttyUSB1: failed: 升级失败！！！通讯超时。");
    EXPECT_EQ(run(BoardStyle::PLAIN, ConsoleEncoding::UTF8), expected);
}

// A station's totals between the lines: with the time stamp that every
// plain line has, as the JSON object among JSON events.
TEST_F(StreamBoard, ANoteIsALineOfItsOwnInEachStyle) {
    const struct {
        BoardStyle style;
        std::string line;
    } cases[] = {
        {BoardStyle::PLAIN, "2026-12-25T19:04:05+08:00 totals: 1 ok"},
        {BoardStyle::JSON, "{\"totals\":{\"ok\":1}}"},
    };
    for (const auto& c : cases) {
        ProgressBoard::Output o;
        o.stream = out_.file();
        o.style = c.style;
        o.now = [] { return kWhen; };
        ProgressBoard board(o, {"COM3"});
        board.note("totals: 1 ok", "{\"totals\":{\"ok\":1}}");
        EXPECT_EQ(out_.take(), c.line + "\n");
    }
}

TEST_F(StreamBoard, PlainLinesOnACodePage936Console) {
    std::vector<std::string> lines = run(BoardStyle::PLAIN, ConsoleEncoding::CP936);
    ASSERT_EQ(lines.size(), 18u);
    std::string name;
    ASSERT_TRUE(Utf8ToCp936(u8"工位\"1\"", &name));
    EXPECT_EQ(lines[0], "2026-12-25T19:04:05+08:00 " + name + ": " + kMsgConnecting);
}

TEST_F(StreamBoard, JsonEventsInUtf8OnEitherConsole) {
    const std::string m = u8"{\"machine\":\"工位\\\"1\\\"\",";
    const std::string t = ",\"time\":\"2026-12-25T19:04:05.123+08:00\"}";
    std::vector<std::string> expected = {
        m + u8"\"phase\":\"connecting\",\"percent\":0,\"message\":\"联机中...\"" + t,
        u8"{\"machine\":\"/dev/ttyUSB1\",\"phase\":\"connecting\",\"percent\":0,"
        u8"\"message\":\"联机中...\"" + t,
        m + u8"\"phase\":\"identifying\",\"percent\":0,\"message\":\"开始读取机器信息...\"" + t,
        m + u8"\"phase\":\"checking\",\"percent\":0,\"message\":\"机器信息读取成功！\"" + t,
        m + u8"\"phase\":\"transferring\",\"percent\":0,\"message\":\"开始更新...\"" + t,
        m + u8"\"phase\":\"transferring\",\"percent\":0,\"message\":\"更新中！请稍等...\"" + t,
    };
    for (int p = 1; p < 100; ++p)
        expected.push_back(m + u8"\"phase\":\"transferring\",\"percent\":" + std::to_string(p) +
                           u8",\"message\":\"更新中！请稍等...\"" + t);
    expected.push_back(m + u8"\"phase\":\"ending\",\"percent\":100,\"message\":\"更新中！请稍等...\"" + t);
    expected.push_back(m + u8"\"phase\":\"ended\",\"percent\":100,\"result\":\"ok\","
                           u8"\"message\":\"升级完成！ 耗时:1.2秒\"" + t);
    expected.push_back(u8"{\"machine\":\"/dev/ttyUSB1\",\"phase\":\"ended\",\"percent\":0,"
                       u8"\"result\":\"failed\",\"message\":\"升级失败！！！通讯超时。\"" + t);
    EXPECT_EQ(run(BoardStyle::JSON, ConsoleEncoding::UTF8), expected);
    EXPECT_EQ(run(BoardStyle::JSON, ConsoleEncoding::CP936), expected);
}

}  // namespace
}  // namespace mub::tool

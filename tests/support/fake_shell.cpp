/*
 * Plays the window shell for tests, on a clock that moves only when told to. Calls on controls,
 * boxes and files update plain fields and mostly add a line to one log, so a test can check their
 * order across kinds. Waiting goes through delay(), which advances the clock and then calls
 * serveWhileBusy() to run timers, tickers, planned actions and the onDelay hook. Code that moves
 * the clock itself must call serveWhileBusy() for due work to happen.
 */
#include "tests/support/fake_shell.h"

#include <algorithm>
#include <utility>

namespace mub::test {
namespace {

std::string Id(int control) { return std::to_string(control); }
const char* OnOff(bool on) { return on ? " on" : " off"; }

}  // namespace

void FakeShell::at(uint64_t atUs, std::function<void()> action) {
    // The action runs at the first serve at or after atUs, not when the clock passes it.
    actions_.emplace(atUs, std::move(action));
}

void FakeShell::addTicker(std::function<void()> ticker) { tickers_.push_back(std::move(ticker)); }

std::string FakeShell::text(int control) { return texts[control]; }

void FakeShell::setText(int control, const std::string& text) {
    texts[control] = text;
    log.push_back("text " + Id(control) + " " + text);
}

void FakeShell::append(int control, const std::string& text) {
    texts[control] += text;
    log.push_back("append " + Id(control) + " " + text);
}

void FakeShell::caretToEnd(int control) { log.push_back("caret " + Id(control)); }

void FakeShell::enable(int control, bool on) {
    enabled[control] = on;
    log.push_back("enable " + Id(control) + OnOff(on));
}

void FakeShell::show(int control, bool on) {
    visible[control] = on;
    log.push_back("show " + Id(control) + OnOff(on));
}

void FakeShell::focus(int control) {
    focused = control;
    log.push_back("focus " + Id(control));
}

void FakeShell::setProgress(int position) {
    progressPosition = std::clamp(position, 0, 100);
    // The log keeps the position as given, while the field is clamped: 120 is logged as 120 and
    // stored as 100.
    log.push_back("progress " + std::to_string(position));
}

void FakeShell::setStatusText(int part, const std::string& text) {
    statusTexts[part] = text;
    log.push_back("status " + std::to_string(part) + " " + text);
}

int FakeShell::messageBox(const std::string& text, const std::string& title, unsigned style) {
    std::string line = text + "|" + title + "|" + std::to_string(style);
    boxes.push_back(line);
    log.push_back("box " + line);
    // Runs before an answer is picked, so the hook can still queue one for this very box. Only a
    // question uses up an answer, and with none queued it gets no.
    if (onBox) onBox();
    if (style != MB_STYLE_QUESTION) return MB_ANSWER_OK;
    if (answers.empty()) return MB_ANSWER_NO;
    int answer = answers.front();
    answers.pop_front();
    return answer;
}

bool FakeShell::chooseFile(std::string* path) {
    log.push_back("choose");
    // Comes before choose is read, so the hook can decide the outcome. On a cancel, path is left
    // untouched.
    if (onChoose) onChoose();
    if (!choose) return false;
    *path = chosenPath;
    return true;
}

void FakeShell::restartReplyTimer(uint32_t milliseconds) {
    replyTimerRunning = true;
    replyIntervalMs = milliseconds;
    // Counted from now, so a restart puts off a tick that was still pending.
    replyDueUs_ = nowUs() + std::max<uint64_t>(milliseconds * 1000ull, kShortestTimerUs);
    log.push_back("reply timer " + std::to_string(milliseconds));
}

void FakeShell::stopClock() {
    clockRunning = false;
    log.push_back("clock stop");
}

void FakeShell::startClock() {
    log.push_back("clock start");
    // A running clock keeps its next due time. A stopped one is due at once and ticks at the next
    // serve.
    if (clockRunning) return;
    clockRunning = true;
    clockDueUs_ = nowUs();
}

void FakeShell::delay(int32_t microseconds) {
    if (logDelays) log.push_back("delay " + std::to_string(microseconds));
    // A negative wait counts as zero and still serves once.
    clock.AdvanceUs(static_cast<uint64_t>(std::max<int32_t>(microseconds, 0)));
    serveWhileBusy();
}

void FakeShell::serveWhileBusy() {
    // Timers go first, so tickers and actions in the same pass see a reply flag already raised.
    // Any of these may wait and so re-enter this method.
    runTimers();
    for (const auto& ticker : tickers_) ticker();
    runActions();
    if (onDelay) onDelay();
}

bool FakeShell::delayUntil(int32_t microseconds, const std::function<bool()>& ready) {
    if (ready()) return true;
    // The wait goes in short steps because ready() can only change when something is served; an
    // arrival is noticed at the end of its step. With zero or less to wait, the one look above
    // decides.
    for (int32_t left = microseconds; left > 0; left -= kArrivalStepUs) {
        delay(std::min(left, kArrivalStepUs));
        if (ready()) return true;
    }
    return false;
}

void FakeShell::runTimers() {
    uint64_t now = nowUs();
    if (replyTimerRunning && replyDueUs_ <= now) {
        // Ticks missed while nothing was dispatched arrive as one.
        replyFlag = true;
        uint64_t interval = std::max<uint64_t>(replyIntervalMs * 1000ull, kShortestTimerUs);
        // Moves to the first due time after now without shifting the rhythm: with an interval of
        // 100000, due at 100000 and served at 350000, the next is 400000.
        replyDueUs_ += ((now - replyDueUs_) / interval + 1) * interval;
    }
    if (clockRunning && clockDueUs_ <= now) {
        ++clockTicks;
        // Counted from now, unlike the reply timer, so late seconds are not made up: a tick due at
        // 1000000 but served at 1300000 puts the next at 2300000.
        clockDueUs_ = now + 1000000;
    }
}

void FakeShell::runActions() {
    // An action may wait itself and so come back here: each is taken out
    // before it runs.
    while (!actions_.empty() && actions_.begin()->first <= nowUs()) {
        auto action = std::move(actions_.begin()->second);
        const uint64_t outer = inputAtUs_;
        // Holds the planned time, not the time of serving: an action planned for 5000 and run at
        // 9000 sees 5000. Nested actions set their own, hence the restore afterwards. The key must
        // be read before the erase.
        inputAtUs_ = actions_.begin()->first;
        actions_.erase(actions_.begin());
        action();
        inputAtUs_ = outer;
    }
}

void FakeShell::beep(unsigned frequency, unsigned milliseconds) {
    ++beeps;
    log.push_back("beep " + std::to_string(frequency) + " " + std::to_string(milliseconds));
    // The beep holds the thread for its length and serves nothing meanwhile:
    // what comes in that time is served at the next wait, as made then.
    clock.AdvanceUs(uint64_t(milliseconds) * 1000);
}

bool FakeShell::readFile(const std::string& path, const std::function<void()>& whileOpen,
                         std::string* bytes) {
    bytes->clear();
    auto it = files.find(path);
    if (it == files.end()) {
        log.push_back("open failed " + path);
        return false;
    }
    log.push_back("open " + path);
    // The contents are copied after this call, so a change it makes to them is what the caller
    // reads. The entry itself must stay in files meanwhile, as the iterator is used again.
    whileOpen();
    *bytes = it->second;
    log.push_back("close " + path);
    return true;
}

}  // namespace mub::test

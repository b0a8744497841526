// The main window and the system in memory, on a virtual clock, for the
// portable procedures' tests.
//
// Time moves only in delay (and wherever a fake transport sleeps on the
// same clock). Each delay first lets the time pass, then does what a real
// message loop would do within it: due timer ticks (the reply timer sets
// its flag), the fake transports' deliveries (tickers), and the operator's
// actions that were scheduled for that time, which may run a command again
// inside the wait, as a second press of a button does. So a stop in the
// middle of a two-second wait costs no real time.
//
// Every visible change is also written to a log, one line an operation, so
// that a test can check the exact order of what the operator sees.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/shell.h"
#include "tools/emulator/clock.h"

namespace mub::test {

class FakeShell : public Shell {
public:
    // The controls' state.
    std::map<int, std::string> texts;
    std::map<int, bool> enabled;
    std::map<int, bool> visible;
    std::map<int, std::string> statusTexts;
    int focused = 0;
    int progressPosition = 0;
    int baudIndex = 5;
    std::string windowCaption = "Velquor点钞机升级工具v1.0";

    // The operator's answers to question boxes, in order; when none is left
    // a question is answered "否".
    std::deque<int> answers;
    // Each box, as "text|title|style", in order.
    std::vector<std::string> boxes;
    // Runs inside a box, before it is answered (the box pumps messages).
    std::function<void()> onBox;

    // The open dialog.
    bool choose = true;
    std::string chosenPath;
    std::function<void()> onChoose;
    // What readFile can open, by path.
    std::map<std::string, std::string> files;

    // One line an operation: "text ID T", "append ID T", "caret ID",
    // "enable ID on|off", "show ID on|off", "focus ID", "progress N",
    // "status PART T", "box T|TITLE|STYLE", "choose", "open PATH",
    // "open failed PATH", "close PATH", "beep HZ MS", "reply timer MS",
    // "clock stop", "clock start", "front"; and "delay US" when logDelays.
    std::vector<std::string> log;
    bool logDelays = false;
    // Runs inside every delay, after the time has passed.
    std::function<void()> onDelay;

    // Time and timers.
    emu::VirtualClock clock;
    uint64_t nowUs() override { return clock.NowUs(); }
    // Runs action inside the first delay that ends at or after atUs.
    void at(uint64_t atUs, std::function<void()> action);
    // Runs on every delay: how a fake transport delivers what has arrived.
    void addTicker(std::function<void()> ticker);
    bool clockRunning = true;
    int clockTicks = 0;
    bool replyTimerRunning = false;
    uint32_t replyIntervalMs = 0;
    bool replyFlag = false;
    int beeps = 0;

    std::string text(int control) override;
    void setText(int control, const std::string& text) override;
    void append(int control, const std::string& text) override;
    void caretToEnd(int control) override;
    void enable(int control, bool on) override;
    void show(int control, bool on) override;
    void focus(int control) override;
    void setProgress(int position) override;
    int progress() override { return progressPosition; }
    void setStatusText(int part, const std::string& text) override;
    int selectedBaudIndex() override { return baudIndex; }
    std::string caption() override { return windowCaption; }
    int messageBox(const std::string& text, const std::string& title, unsigned style) override;
    bool chooseFile(std::string* path) override;
    void restartReplyTimer(uint32_t milliseconds) override;
    bool replyTimedOut() override { return replyFlag; }
    void clearReplyTimedOut() override { replyFlag = false; }
    void stopClock() override;
    void startClock() override;
    void bringToFront() override { log.push_back("front"); }
    void delay(int32_t microseconds) override;
    // What the window thread serves while a transport call keeps it waiting
    // (on the transport worker): the timers' ticks, the deliveries and the
    // operator's actions that have come due, as inside a delay.
    void serveWhileBusy();
    // On the virtual clock in steps of kArrivalStepUs, each a delay of its
    // own: what the fake transports deliver comes in their tickers, so
    // ready is looked at after every step, as a real wait looks at every
    // delivery.
    bool delayUntil(int32_t microseconds, const std::function<bool()>& ready) override;
    void bytesArrived() override {}
    uint32_t tickCount() override { return static_cast<uint32_t>(nowUs() / 1000); }
    // When the input now being served was made: the due time of the action
    // that runs, however late it is run; now outside of one.
    uint64_t inputMadeAtUs() { return inputAtUs_ != kNoInput ? inputAtUs_ : nowUs(); }
    // An action stands for input made at its time, however late it is run.
    bool inputMadeBy(uint32_t tick) override {
        return inputAtUs_ != kNoInput && static_cast<uint32_t>(inputAtUs_ / 1000) <= tick;
    }
    void beep(unsigned frequency, unsigned milliseconds) override;
    bool readFile(const std::string& path, const std::function<void()>& whileOpen,
                  std::string* bytes) override;

private:
    // The window system's shortest timer interval, which a timer of 0 ms
    // gets.
    static constexpr uint64_t kShortestTimerUs = 10000;
    static constexpr int32_t kArrivalStepUs = 1000;
    void runTimers();
    void runActions();

    static constexpr uint64_t kNoInput = UINT64_MAX;
    // When the action being run was due: the time its input was made.
    uint64_t inputAtUs_ = kNoInput;
    uint64_t replyDueUs_ = 0;
    uint64_t clockDueUs_ = 0;
    std::vector<std::function<void()>> tickers_;
    std::multimap<uint64_t, std::function<void()>> actions_;
};

}  // namespace mub::test

// The seat and the clock of one upgrade run of the package tool: what the
// run says, kept for its record and its progress line; the operator's
// answers given beforehand by the command line, each to its kind of
// question; the package the command opened; and waits and timers on real
// time. Nothing is shared with the other runs of the same command but the
// stop request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/seat.h"

namespace mub::tool {

struct ConsoleAnswers {
    // The package check's two questions; 否 unless the command line says
    // yes (--allow-same-version, --allow-downgrade).
    bool sameVersion = false;
    bool olderVersion = false;
};

class ConsoleShell : public RunClock, public Seat {
public:
    // stopRequested: set from outside (Ctrl+C) at any time.
    ConsoleShell(int baudIndex, ConsoleAnswers answers, PackageIdentity package,
                 const std::atomic<bool>& stopRequested);

    // The stop, as a second press of the running command's button: run
    // once, inside the first wait that sees the request while a command
    // runs.
    std::function<void()> onStop;
    // What the operator would see change: a text said in the message area
    // (line breaks folded into spaces) and the percentage of the transfer
    // (-1 before it). On the run's thread.
    std::function<void(const std::string& said, int percent)> onChange;

    // The last text said in the message area, and the last one that
    // replaced its whole text (folded).
    const std::string& lastSaid() const { return lastSaid_; }
    const std::string& lastReplacement() const { return lastReplacement_; }

    void say(const std::string& text) override { said(text, true); }
    void sayMore(const std::string& text) override { said(text, false); }
    // A failure is said in the message area too, which the record keeps.
    void alert(const std::string&) override {}
    bool ask(const Question& question) override;
    void enable(RunButton, bool) override {}
    void focus(RunButton) override {}
    void showRunning(RunButton command, bool running) override;
    void clearMachine() override {}
    void showMachine(MachineField, const std::string&) override {}
    void beginProgress() override { setProgress(0); }
    void setProgress(int position) override;
    void fillProgress() override { setProgress(100); }
    void hideProgress() override {}
    void stopClock() override {}
    void startClock() override {}
    void countUpgrade() override {}
    void beep(unsigned, unsigned) override {}
    int baudIndex() override { return baudIndex_; }
    PackageIdentity package() override { return package_; }
    // No production line: every check of the package applies.
    bool productionMode() override { return false; }

    void delay(int32_t microseconds) override;
    bool delayUntil(int32_t microseconds, const std::function<bool()>& ready) override;
    void bytesArrived() override;
    void restartReplyTimer(uint32_t milliseconds) override;
    bool replyTimedOut() override { return replyFlag_; }
    void clearReplyTimedOut() override { replyFlag_ = false; }
    uint32_t tickCount() override;
    uint64_t nowUs() override;
    // A stop is served as it comes.
    bool inputMadeBy(uint32_t) override { return false; }

private:
    using Clock = std::chrono::steady_clock;
    void said(const std::string& text, bool replaced);
    // What the window's message loop would dispatch within a wait.
    void dispatchDue();
    bool commandRunning();

    int baudIndex_;
    ConsoleAnswers answers_;
    PackageIdentity package_;
    const std::atomic<bool>& stopRequested_;
    bool stopTaken_ = false;
    bool upgradeRunning_ = false;
    bool detectRunning_ = false;
    int percent_ = -1;
    std::string lastSaid_, lastReplacement_;
    bool replyRunning_ = false;
    bool replyFlag_ = false;
    Clock::duration replyInterval_{};
    Clock::time_point replyDue_{};
    // Raised by bytesArrived on the line's thread; a delayUntil sleeps until
    // it moves.
    std::mutex arrivalLock_;
    std::condition_variable arrival_;
    uint64_t arrivals_ = 0;
};


}  // namespace mub::tool

// The Shell of one upgrade run of the package tool: the window's controls
// as texts in memory (the procedures read the package's and the machine's
// identity back from them), the operator's answers given beforehand by the
// command line, and waits and timers on real time. Nothing is shared with
// the other runs of the same command but the stop request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/shell.h"

namespace mub::tool {

struct ConsoleAnswers {
    // The window's two questions; "否" unless the command line says yes.
    bool sameVersion = false;
    bool olderVersion = false;
};

class ConsoleShell : public Shell {
public:
    // stopRequested: set from outside (Ctrl+C) at any time.
    ConsoleShell(int baudIndex, ConsoleAnswers answers, const std::atomic<bool>& stopRequested);

    // The stop, as a second press of the running command's button: run
    // once, inside the first wait that sees the request while a command
    // shows "停止".
    std::function<void()> onStop;
    // What the operator would see change: a text said in the message area
    // (line breaks folded into spaces) and the percentage of the transfer
    // (-1 before it). On the run's thread.
    std::function<void(const std::string& said, int percent)> onChange;

    // The last text said in the message area, and the last one that
    // replaced its whole text (folded).
    const std::string& lastSaid() const { return lastSaid_; }
    const std::string& lastReplacement() const { return lastReplacement_; }

    std::string text(int control) override;
    void setText(int control, const std::string& text) override;
    void append(int control, const std::string& text) override;
    void caretToEnd(int) override {}
    void enable(int, bool) override {}
    void show(int, bool) override {}
    void focus(int) override {}
    void setProgress(int position) override;
    int progress() override { return progress_; }
    void setStatusText(int, const std::string&) override {}
    int selectedBaudIndex() override { return baudIndex_; }
    std::string caption() override;
    int messageBox(const std::string& text, const std::string& title, unsigned style) override;
    bool chooseFile(std::string*) override { return false; }
    void delay(int32_t microseconds) override;
    bool delayUntil(int32_t microseconds, const std::function<bool()>& ready) override;
    void bytesArrived() override;
    void restartReplyTimer(uint32_t milliseconds) override;
    bool replyTimedOut() override { return replyFlag_; }
    void clearReplyTimedOut() override { replyFlag_ = false; }
    void stopClock() override {}
    void startClock() override {}
    void bringToFront() override {}
    uint32_t tickCount() override;
    uint64_t nowUs() override;
    // A stop is served as it comes.
    bool inputMadeBy(uint32_t) override { return false; }
    void beep(unsigned, unsigned) override {}
    bool readFile(const std::string&, const std::function<void()>&, std::string* bytes) override {
        bytes->clear();
        return false;
    }

private:
    using Clock = std::chrono::steady_clock;
    void said(const std::string& text, bool replaced);
    // What the window's message loop would dispatch within a wait.
    void dispatchDue();
    bool commandRunning();

    std::map<int, std::string> texts_;
    int baudIndex_;
    ConsoleAnswers answers_;
    const std::atomic<bool>& stopRequested_;
    bool stopTaken_ = false;
    int progress_ = 0;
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

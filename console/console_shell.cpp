#include "console/console_shell.h"

#include <thread>
#include <utility>

#include "base/text.h"
#include "console/platform.h"

namespace mub::tool {
namespace {

void Sleep(int32_t microseconds) {
    UseFineTimersOnThisThread();
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds > 0 ? microseconds : 0));
}

}  // namespace

ConsoleShell::ConsoleShell(int baudIndex, ConsoleAnswers answers, PackageIdentity package,
                           const std::atomic<bool>& stopRequested)
    : baudIndex_(baudIndex),
      answers_(answers),
      package_(std::move(package)),
      stopRequested_(stopRequested) {}

void ConsoleShell::said(const std::string& text, bool replaced) {
    lastSaid_ = FoldLines(text);
    if (replaced) lastReplacement_ = lastSaid_;
    if (onChange) onChange(lastSaid_, percent_);
}

void ConsoleShell::setProgress(int position) {
    if (position == percent_) return;
    percent_ = position;
    if (onChange) onChange(lastSaid_, percent_);
}

bool ConsoleShell::ask(const Question& question) {
    switch (question.kind) {
    case Question::Kind::SAME_VERSION: return answers_.sameVersion;
    case Question::Kind::OLDER_VERSION: return answers_.olderVersion;
    }
    return false;
}

void ConsoleShell::showRunning(RunButton command, bool running) {
    (command == RunButton::DETECT ? detectRunning_ : upgradeRunning_) = running;
}

bool ConsoleShell::commandRunning() { return upgradeRunning_ || detectRunning_; }

void ConsoleShell::delay(int32_t microseconds) {
    Sleep(microseconds);
    dispatchDue();
}

bool ConsoleShell::delayUntil(int32_t microseconds, const std::function<bool()>& ready) {
    UseFineTimersOnThisThread();
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(microseconds);
    bool done = false;
    for (;;) {
        // The count is taken before ready is looked at, so that bytes that
        // come in between move it and the sleep below does not begin.
        std::unique_lock<std::mutex> hold(arrivalLock_);
        uint64_t seen = arrivals_;
        hold.unlock();
        if ((done = ready())) break;
        hold.lock();
        if (!arrival_.wait_until(hold, end, [&] { return arrivals_ != seen; })) {
            hold.unlock();
            done = ready();
            break;
        }
    }
    dispatchDue();
    return done;
}

void ConsoleShell::bytesArrived() {
    {
        std::lock_guard<std::mutex> hold(arrivalLock_);
        ++arrivals_;
    }
    arrival_.notify_all();
}

void ConsoleShell::dispatchDue() {
    // What the window's message loop would dispatch within the wait: the
    // reply timer's tick, and the stop.
    Clock::time_point now = Clock::now();
    if (replyRunning_ && now >= replyDue_) {
        replyFlag_ = true;
        while (replyDue_ <= now) replyDue_ += replyInterval_;
    }
    if (stopRequested_ && !stopTaken_ && commandRunning()) {
        stopTaken_ = true;
        if (onStop) onStop();
    }
}

void ConsoleShell::restartReplyTimer(uint32_t milliseconds) {
    // The window system's shortest timer interval.
    replyInterval_ = std::chrono::milliseconds(milliseconds < 10 ? 10 : milliseconds);
    replyDue_ = Clock::now() + replyInterval_;
    replyRunning_ = true;
}

uint32_t ConsoleShell::tickCount() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
}

uint64_t ConsoleShell::nowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

}  // namespace mub::tool

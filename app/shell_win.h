// Shell over the real main window and the operating system.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "base/shell.h"

namespace mub {

class WinShell : public Shell {
public:
    explicit WinShell(HWND window) : window_(window) {}

    std::string text(int control) override;
    void setText(int control, const std::string& text) override;
    void append(int control, const std::string& text) override;
    void caretToEnd(int control) override;
    void enable(int control, bool enabled) override;
    void show(int control, bool visible) override;
    void focus(int control) override;
    void setProgress(int position) override;
    int progress() override;
    void setStatusText(int part, const std::string& text) override;
    int selectedBaudIndex() override;
    std::string caption() override;
    int messageBox(const std::string& text, const std::string& title, unsigned style) override;
    bool chooseFile(std::string* path) override;
    void restartReplyTimer(uint32_t milliseconds) override;
    bool replyTimedOut() override;
    void clearReplyTimedOut() override;
    void stopClock() override;
    void startClock() override;
    void bringToFront() override;
    void delay(int32_t microseconds) override;
    bool delayUntil(int32_t microseconds, const std::function<bool()>& ready) override;
    void bytesArrived() override;
    uint32_t tickCount() override;
    uint64_t nowUs() override;
    bool inputMadeBy(uint32_t tick) override;
    void beep(unsigned frequency, unsigned milliseconds) override;
    bool readFile(const std::string& path, const std::function<void()>& whileOpen,
                  std::string* bytes) override;

    // The last text said in the message area, and the last one that
    // replaced its whole text, each on one line: what a record of the run
    // gives as its message.
    const std::string& lastSaid() const { return lastSaid_; }
    const std::string& lastReplacement() const { return lastReplacement_; }

private:
    HWND control(int id) const;
    // The main window's controls, 1000 and up, once found.
    static constexpr int FIRST_CACHED_ID = 1000;
    static constexpr int CACHED_IDS = 64;
    HWND window_;
    mutable std::atomic<HWND> controls_[CACHED_IDS] = {};
    std::string lastSaid_, lastReplacement_;
};

// The text of a window, in code page 936.
std::string WindowText(HWND window);

}  // namespace mub

// The main window and the operating system, as the window's side uses
// them: its controls by number, its boxes and dialogs, its timers, the
// file a package is read from. The package loader and the window's seat
// (app/window_seat.h) work through it; the link's procedures see only the
// seat and the run's clock (base/clock.h), which Shell extends. The Win32
// side implements it over MainWindow (plain window-system calls on the
// control of the given number, timers of the window thread); tests
// implement it in memory, with a virtual clock, so that a wait of two
// seconds takes no time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"

namespace mub {

class Shell : public RunClock {
public:
    // Controls of MainWindow, addressed by their numbers (base/resource_ids.h).
    // Texts are code page 936 bytes.
    virtual std::string text(int control) = 0;
    virtual void setText(int control, const std::string& text) = 0;
    // Caret to the end, then the text replaces the (empty) selection.
    virtual void append(int control, const std::string& text) = 0;
    virtual void caretToEnd(int control) = 0;
    virtual void enable(int control, bool enabled) = 0;
    virtual void show(int control, bool visible) = 0;
    virtual void focus(int control) = 0;
    // Progress bar 1020, range 0 to 100.
    virtual void setProgress(int position) = 0;
    virtual int progress() = 0;
    // Status bar 1019.
    virtual void setStatusText(int part, const std::string& text) = 0;
    // Combo box 1024: index of the selected item, -1 when none.
    virtual int selectedBaudIndex() = 0;
    // The main window's current caption: the title of the program's boxes.
    virtual std::string caption() = 0;

    // A message box without owner window; returns the button pressed
    // (IDOK 1, IDYES 6, IDNO 7). Style values as MessageBoxA's.
    virtual int messageBox(const std::string& text, const std::string& title,
                           unsigned style) = 0;
    // OpenFileDialog: false when the operator cancels.
    virtual bool chooseFile(std::string* path) = 0;

    // ClockTimer, whose tick updates the clock of status-bar part 1. Start
    // has no effect while it runs; a start shows the time at once.
    virtual void stopClock() = 0;
    virtual void startClock() = 0;
    // The main window in front of every other, without moving or resizing
    // it, and then no longer kept on top.
    virtual void bringToFront() = 0;

    virtual void beep(unsigned frequency, unsigned milliseconds) = 0;

    // Opens the file for reading with no sharing, runs whileOpen, then reads
    // the whole file and closes it. A file that cannot be opened or read
    // gives false and no bytes.
    virtual bool readFile(const std::string& path,
                          const std::function<void()>& whileOpen,
                          std::string* bytes) = 0;
};

// Message box styles and answers, as the window system numbers them.
constexpr unsigned MB_STYLE_PLAIN = 0;      // OK button, no icon
constexpr unsigned MB_STYLE_ERROR = 16;     // OK button, error icon
constexpr unsigned MB_STYLE_QUESTION = 52;  // Yes and No, warning icon
constexpr int MB_ANSWER_OK = 1;
constexpr int MB_ANSWER_YES = 6;
constexpr int MB_ANSWER_NO = 7;

}  // namespace mub

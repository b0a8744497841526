// The seam between the portable procedures and the window.
//
// Everything the package loader, the connection and the transfer do to the
// main window or ask of the operating system goes through Shell. The Win32
// side implements it over MainWindow (plain window-system calls on the
// control of the given number, timers of the window thread); tests
// implement it in memory, with a virtual clock, so that a wait of two
// seconds takes no time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mub {

class Shell {
public:
    virtual ~Shell() = default;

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

    // LinkDelay: at least the given number of microseconds, dispatching the
    // calling thread's messages meanwhile.
    virtual void delay(int32_t microseconds) = 0;
    // A delay of at most the given microseconds that ends as soon as ready
    // holds: tested at the start, after the messages dispatched meanwhile,
    // and whenever bytesArrived is called. Returns whether ready held. So a
    // wait for the line sleeps until its bytes come instead of waking every
    // millisecond to look.
    virtual bool delayUntil(int32_t microseconds, const std::function<bool()>& ready) = 0;
    // From any thread (a line's listening thread): what a delayUntil waits
    // for may have come. Never blocks for long; may be called with the
    // caller's own lock held, so ready must not be evaluated under a lock
    // that this call takes.
    virtual void bytesArrived() = 0;
    // ReplyTimer: stopped, then started with the new interval, so that its
    // next tick comes a full interval later. A tick sets the reply time-out
    // flag; ticks come only while messages are dispatched, that is inside
    // delay.
    virtual void restartReplyTimer(uint32_t milliseconds) = 0;
    virtual bool replyTimedOut() = 0;
    virtual void clearReplyTimedOut() = 0;
    // ClockTimer, whose tick updates the clock of status-bar part 1. Start
    // has no effect while it runs; a start shows the time at once.
    virtual void stopClock() = 0;
    virtual void startClock() = 0;
    // The main window in front of every other, without moving or resizing
    // it, and then no longer kept on top.
    virtual void bringToFront() = 0;

    // Milliseconds of the system tick count.
    virtual uint32_t tickCount() = 0;
    // Microseconds of a steady clock of fine resolution, for spans shorter
    // than the tick count can tell apart (a frame's time on the line).
    virtual uint64_t nowUs() = 0;
    // Whether the input now being served (a press of a button or of F8)
    // was made at or before the given tick count: a press that waited in
    // the queue while the thread was busy (a beep holds it) is served later
    // than it was made. False where input never waits to be served.
    virtual bool inputMadeBy(uint32_t tick) = 0;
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

#include "app/shell_win.h"

#include <commctrl.h>

#include <algorithm>
#include <stdexcept>

#include "app/input_time.h"
#include "app/main_window.h"
#include "base/resource_ids.h"
#include "app/wait.h"
#include "base/system_win.h"
#include "base/text.h"

namespace mub {

std::string WindowText(HWND window) {
    int length = GetWindowTextLengthA(window);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    int n = GetWindowTextA(window, &text[0], length + 1);
    text.resize(static_cast<size_t>(n > 0 ? n : 0));
    return text;
}

HWND WinShell::control(int id) const {
    // The controls live as long as the window; finding one asks the system
    // each time, and the transfer sets some for every block.
    if (id < FIRST_CACHED_ID || id >= FIRST_CACHED_ID + CACHED_IDS) return GetDlgItem(window_, id);
    std::atomic<HWND>& cached = controls_[id - FIRST_CACHED_ID];
    HWND found = cached.load(std::memory_order_relaxed);
    if (!found) {
        found = GetDlgItem(window_, id);
        cached.store(found, std::memory_order_relaxed);
    }
    return found;
}

std::string WinShell::text(int id) { return WindowText(control(id)); }

void WinShell::setText(int id, const std::string& text) {
    HWND window = control(id);
    // The percentage label is set for every block and changes once in
    // dozens. A new text draws the label at once, with the part of the
    // progress bar under it, a few milliseconds under Wine: it is shown from
    // the window's message loop with the bar's position, while the next
    // block is on the line, not between one block and the next. The same
    // text again asks for nothing.
    if (id == IDC_PERCENT) {
        Program& p = TheProgram();
        if (p.percentAsked == text && (p.percentToShow || WindowText(window) == text)) return;
        p.percentAsked = text;
        if (!p.percentToShow) {
            p.percentToShow = true;
            if (!PostMessageA(window_, WM_SHOW_PROGRESS, 0, 0)) ShowPendingProgress();
        }
        return;
    }
    SetWindowTextA(window, text.c_str());
    if (id == IDC_MESSAGE_LOG) lastSaid_ = lastReplacement_ = FoldLines(text);
}

void WinShell::append(int id, const std::string& text) {
    HWND edit = control(id);
    int end = GetWindowTextLengthA(edit);
    SendMessageA(edit, EM_SETSEL, end, end);
    SendMessageA(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    if (id == IDC_MESSAGE_LOG) lastSaid_ = FoldLines(text);
}

void WinShell::caretToEnd(int id) {
    HWND edit = control(id);
    int end = GetWindowTextLengthA(edit);
    SendMessageA(edit, EM_SETSEL, end, end);
}

void WinShell::enable(int id, bool enabled) { EnableWindow(control(id), enabled); }

void WinShell::show(int id, bool visible) { ShowWindow(control(id), visible ? SW_SHOW : SW_HIDE); }

void WinShell::focus(int id) { SetFocus(control(id)); }

void WinShell::setProgress(int position) {
    // The bar draws itself at once when its position changes, some
    // milliseconds under Wine: the new position is shown from the window's
    // message loop instead, which runs while the next block is on the line.
    position = std::clamp(position, 0, 100);
    // Every block gives the position, which changes once in dozens; each
    // post is a call into the system.
    if (TheProgram().progressAsked.exchange(position) == position) return;
    if (TheProgram().progressToShow.exchange(position) == NO_PROGRESS_TO_SHOW &&
        !PostMessageA(window_, WM_SHOW_PROGRESS, 0, 0))
        ShowPendingProgress();
}

int WinShell::progress() {
    int pending = TheProgram().progressToShow.load();
    if (pending != NO_PROGRESS_TO_SHOW) return pending;
    return static_cast<int>(SendMessageA(control(IDC_PROGRESS), PBM_GETPOS, 0, 0));
}

void WinShell::setStatusText(int part, const std::string& text) {
    SendMessageA(control(IDC_STATUS_BAR), SB_SETTEXTA, part, reinterpret_cast<LPARAM>(text.c_str()));
}

int WinShell::selectedBaudIndex() {
    LRESULT index = SendMessageA(control(IDC_BAUD), CB_GETCURSEL, 0, 0);
    return index == CB_ERR ? -1 : static_cast<int>(index);
}

std::string WinShell::caption() { return WindowText(window_); }

int WinShell::messageBox(const std::string& text, const std::string& title, unsigned style) {
    return MessageBoxA(nullptr, text.c_str(), title.c_str(), style);
}

bool WinShell::chooseFile(std::string* path) {
    return TheProgram().openFileDialog.show(window_, path);
}

void WinShell::restartReplyTimer(uint32_t milliseconds) {
    TheProgram().replyTimer.restart(milliseconds);
}

bool WinShell::replyTimedOut() { return TheProgram().replyTimedOut; }

void WinShell::clearReplyTimedOut() { TheProgram().replyTimedOut = false; }

void WinShell::stopClock() { TheProgram().clockTimer.stop(); }

void WinShell::startClock() { StartClock(); }

void WinShell::bringToFront() {
    SetWindowPos(window_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetWindowPos(window_, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

void WinShell::delay(int32_t microseconds) { LinkDelay(microseconds); }

bool WinShell::delayUntil(int32_t microseconds, const std::function<bool()>& ready) {
    return LinkDelayUntil(microseconds, ready);
}

void WinShell::bytesArrived() { WakeLinkDelay(); }

uint32_t WinShell::tickCount() { return GetTickCount(); }

uint64_t WinShell::nowUs() { return static_cast<uint64_t>(NowUs()); }

bool WinShell::inputMadeBy(uint32_t tick) { return InputMadeBy(tick); }

namespace {

// Under Wine Beep returns at once, where Windows holds the thread for the
// beep's length and serves no message meanwhile. MUB_BEEP_HOLDS=1 makes the
// beep hold under Wine too, for the tests of what an operator does during
// one; nothing else sets it.
bool BeepMustHold() {
    static const bool hold = [] {
        char value[4] = {};
        DWORD n = GetEnvironmentVariableA("MUB_BEEP_HOLDS", value, sizeof value);
        return n == 1 && value[0] == '1';
    }();
    return hold;
}

}  // namespace

void WinShell::beep(unsigned frequency, unsigned milliseconds) {
    Beep(frequency, milliseconds);
    if (BeepMustHold()) Sleep(milliseconds);
}

bool WinShell::readFile(const std::string& path, const std::function<void()>& whileOpen,
                        std::string* bytes) {
    bytes->clear();
    // No other opener may share the file while it is read.
    ScopedHandle file(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    whileOpen();
    LARGE_INTEGER size;
    // A package is far smaller than the address space of this process; a
    // file that is not refuses like an unreadable one.
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7FFFFFFF) return false;
    try {
        bytes->resize(static_cast<size_t>(size.QuadPart));
    } catch (const std::exception&) {
        // Memory that cannot be had, or a size beyond what a string of this
        // process can hold (length_error): unreadable, as a file above 2 GiB.
        bytes->clear();
        return false;
    }
    size_t done = 0;
    while (done < bytes->size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes->size() - done, 1u << 24));
        DWORD read = 0;
        if (!ReadFile(file.get(), &(*bytes)[done], chunk, &read, nullptr) || read == 0) {
            bytes->clear();
            return false;
        }
        done += read;
    }
    return true;
}

}  // namespace mub

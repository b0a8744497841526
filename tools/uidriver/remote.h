// Finding and reading the windows of another process, within what Wine 8
// allows from outside: texts through messages that the window system
// copies across, everything else through a buffer inside the target.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace uidriver {

// False when the bytes are not valid UTF-8.
bool Utf8ToWide(const std::string& utf8, std::wstring* wide);
std::string WideToUtf8(const std::wstring& wide);

// How long the driver lets a window take to answer one message. The target
// may be inside a long command; a message-pumping wait still answers.
constexpr UINT kAnswerMs = 5000;
// Pause between two looks while waiting for something to appear or change.
constexpr DWORD kPollMs = 20;

// Sends a message and waits for the answer at most kAnswerMs.
bool Ask(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

// The text a control reports for WM_GETTEXT; false when it does not answer.
bool ControlText(HWND hwnd, std::wstring* text);
// A top-level window's caption as the window system keeps it, without
// asking the window (so a busy window cannot stall the driver).
std::wstring Caption(HWND hwnd);
std::wstring ClassName(HWND hwnd);
DWORD ProcessOf(HWND hwnd);

// Top-level windows in the window system's order, front first.
std::vector<HWND> TopLevelWindows();
// Every descendant of a window, each before its own children.
std::vector<HWND> Descendants(HWND parent);

// A dialog of class #32770 with the text static 0xFFFF of MessageBox.
bool IsMessageBox(HWND hwnd);
// The open-file common dialog, Explorer style (file name in ComboBoxEx32
// 1148) or old style (edit 1152); both have the file-type combo box 1136.
bool IsOpenDialog(HWND hwnd);

// True when the control and every window above it up to the top-level one
// are enabled: only then can a user's click reach it.
bool ReachableByClick(HWND control);

// Polls until done() holds or the time is up; done() is asked at least once
// and once more at the end.
template <class Done>
bool PollUntil(DWORD timeoutMs, Done done) {
    DWORD start = GetTickCount();
    for (;;) {
        if (done()) return true;
        if (GetTickCount() - start >= timeoutMs) return done();
        Sleep(kPollMs);
    }
}

// Memory inside another process, for the messages whose pointer argument
// the window system passes on unchanged (SB_GETTEXTW, SB_GETPARTS,
// CDM_GETFOLDERPATH): the target writes there, the driver reads it back.
class RemoteBuffer {
public:
    RemoteBuffer(HANDLE process, size_t size);
    ~RemoteBuffer();
    RemoteBuffer(const RemoteBuffer&) = delete;
    RemoteBuffer& operator=(const RemoteBuffer&) = delete;

    bool valid() const { return address_ != nullptr; }
    LPARAM address() const { return reinterpret_cast<LPARAM>(address_); }
    size_t size() const { return size_; }
    // Zeroes the block, so that a target that writes nothing reads as empty.
    bool clear();
    bool read(void* into, size_t bytes) const;

private:
    HANDLE process_;
    void* address_;
    size_t size_;
};

}  // namespace uidriver

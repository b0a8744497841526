// Small Win32 helpers shared by the shell, the serial port and the bridge
// binding, and scoped owners for handles, so that nothing leaks on an early
// return.
#pragma once

#include <windows.h>

#include <string>

namespace mub {

// The folder of the program's own file, without a trailing "\".
std::string ProgramDirectory();

// "<what> 错误ID：<code>  <system text>": the form in which the program
// reports a failed system call. The system text is FormatMessageA's, with
// its trailing line break removed.
std::string SystemErrorText(const std::string& what, DWORD code);

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE h = nullptr) : h_(h) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h = nullptr) {
        if (valid()) CloseHandle(h_);
        h_ = h;
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_;
};

}  // namespace mub

// Scoped owners of Win32 objects: each handle or critical section has
// exactly one owner, which releases it, so that nothing leaks on an early
// return.
#pragma once

#include <windows.h>

namespace mub {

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

// A critical section that exists from init to destroy (or the owner's end).
class CriticalSectionOwner {
public:
    CriticalSectionOwner() = default;
    ~CriticalSectionOwner() { destroy(); }
    CriticalSectionOwner(const CriticalSectionOwner&) = delete;
    CriticalSectionOwner& operator=(const CriticalSectionOwner&) = delete;
    void init() {
        if (live_) return;
        InitializeCriticalSection(&section_);
        live_ = true;
    }
    void destroy() {
        if (!live_) return;
        DeleteCriticalSection(&section_);
        live_ = false;
    }
    bool live() const { return live_; }
    void enter() { EnterCriticalSection(&section_); }
    void leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_{};
    bool live_ = false;
};

}  // namespace mub

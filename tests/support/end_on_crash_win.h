// Included once by a Windows test program: a crash ends the program at
// once, with its code and address, instead of leaving it waiting for the
// debugger that Wine starts for an unhandled exception (which never comes
// on a test machine).
#pragma once

#include <windows.h>

#include <cstdio>

namespace mub::test {

inline LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* e) {
    std::fprintf(stderr, "crash: exception %08lx at %p\n", e->ExceptionRecord->ExceptionCode,
                 e->ExceptionRecord->ExceptionAddress);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Set as the program starts.
inline const LPTOP_LEVEL_EXCEPTION_FILTER kFilterBefore = SetUnhandledExceptionFilter(EndOnCrash);

}  // namespace mub::test

// The time zone of a test program, for the tests of local time stamps.
#pragma once

#include <cstdlib>
#include <ctime>

namespace mub::test {

// A TZ value of the POSIX form ("CST-8", "NST3:30") for every local time
// from now on.
inline void SetTimeZone(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz);
    _tzset();
#else
    setenv("TZ", tz, 1);
    tzset();
#endif
}

}  // namespace mub::test

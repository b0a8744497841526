// Time stamps as the records and the progress lines carry them: the local
// time in ISO 8601 with its offset from UTC.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace mub {

// The local time in ISO 8601 with its offset from UTC, to the second or
// to the millisecond: "2026-12-25T19:04:05+08:00", "...05.123+08:00".
std::string IsoLocalTime(std::chrono::system_clock::time_point when, bool milliseconds);

// The local calendar time of t, safe to call on any thread. One
// implementation per platform.
bool LocalTime(std::time_t t, std::tm* local);

}  // namespace mub

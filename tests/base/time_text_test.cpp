// The local time stamp with its offset from UTC.
#include "base/time_text.h"

#include <gtest/gtest.h>

#include "tests/support/time_zone.h"

namespace mub {
namespace {

using test::SetTimeZone;

// 2026-12-25 11:04:05.123 UTC.
const std::chrono::system_clock::time_point kWhen =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1798196645123LL));

TEST(IsoLocalTime, GivesTheOffsetFromUtc) {
    const struct {
        const char* tz;
        bool ms;
        const char* text;
    } cases[] = {
        {"UTC0", false, "2026-12-25T11:04:05+00:00"},
        {"CST-8", true, "2026-12-25T19:04:05.123+08:00"},
        {"NST3:30", false, "2026-12-25T07:34:05-03:30"},
        // Past midnight local time, into the next day.
        {"XST-13", false, "2026-12-26T00:04:05+13:00"},
    };
    for (const auto& c : cases) {
        SetTimeZone(c.tz);
        EXPECT_EQ(IsoLocalTime(kWhen, c.ms), c.text) << c.tz;
    }
}

}  // namespace
}  // namespace mub

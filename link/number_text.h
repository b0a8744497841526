// Numbers in the window's texts: a version as the checks compare it, the
// seconds of a transfer and the count of upgrades as the window writes
// them.
#pragma once

#include <cstdint>
#include <string>

namespace mub {

// A version text as a number: from its start, after full-width characters
// are taken as their half-width forms, an optional sign, digits and one
// decimal point; 0 when it does not begin with a number.
double VersionNumber(const std::string& version);
// Milliseconds as seconds in fixed notation, trailing zeros and point
// removed: 12345 gives "12.345", 12000 gives "12".
std::string SecondsText(uint32_t milliseconds);
// The count box's text after one more upgrade: its number plus one, written
// as SecondsText writes ("9999999999" gives "10000000000").
std::string NextCountText(const std::string& count);

}  // namespace mub

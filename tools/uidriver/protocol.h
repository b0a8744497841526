// The driver's line protocol. One command a line in, one result a line out;
// fields are separated by tabs and texts are UTF-8. Backslash, tab, line
// feed and carriage return inside a text travel as \\ \t \n \r, so that a
// text never splits a field or a result line.
#pragma once

#include <string>
#include <vector>

namespace uidriver {

std::string EscapeField(const std::string& text);

// The inverse of EscapeField. A backslash before any other character, and a
// lone backslash at the end, stand for themselves, so that a path typed by
// hand mostly survives.
std::string UnescapeField(const std::string& field);

// A command line, without its line break, split at tabs and unescaped. An
// empty line gives no fields.
std::vector<std::string> SplitFields(const std::string& line);

// "ok" or "err", then each field escaped, each after a tab; no line break.
std::string ResultLine(bool ok, const std::vector<std::string>& fields);

// A whole decimal number with an optional minus sign, or 0x and hex digits.
bool ParseNumber(const std::string& text, long long* value);

}  // namespace uidriver

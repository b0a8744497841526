// How many columns a text takes on a terminal, and where to cut it so that
// it fits: a line rewritten in place must never wrap. Texts are UTF-8 or
// code page 936, as the console shows them.
#pragma once

#include <string>

namespace mub {

// The text as the console shows it: UTF-8 on Linux, code page 936 on
// Windows (where a double-byte character takes two columns, a single byte
// one).
enum class ConsoleEncoding { UTF8, CP936 };

// How many columns the text takes on a terminal: an East Asian wide
// character two, and so does one whose width depends on the terminal (the
// quotes and the ellipsis of the system's texts), so that a line is never
// wider than it is measured.
int DisplayColumns(const std::string& text, ConsoleEncoding encoding);
// The longest start of the text that takes at most columns columns, cut
// between two characters.
std::string CutToColumns(const std::string& text, ConsoleEncoding encoding, int columns);

}  // namespace mub

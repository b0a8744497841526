// Conversions at the tools' edges: their command lines, configuration files,
// JSON and messages are UTF-8; the system's texts are code page 936. One
// implementation per platform (iconv on Linux, the code-page functions on
// Windows), shared by the package tool and the machine emulator.
#pragma once

#include <string>

namespace mub {

// False when the text is not UTF-8 or holds a character code page 936 lacks.
bool Utf8ToCp936(const std::string& utf8, std::string* cp936);
// False when a byte starts no code page 936 character.
bool Cp936ToUtf8(const std::string& cp936, std::string* utf8);
// For showing a text: a byte that starts no character becomes U+FFFD.
std::string Cp936ToUtf8ForDisplay(const std::string& cp936);

}  // namespace mub

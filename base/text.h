// Small text helpers over code page 936 byte strings.
#pragma once

#include <string>

namespace mub {

// The text without the spaces and tabs at either end. Only those two bytes
// go: a trail byte of a double-byte character is never taken for white
// space.
std::string Trim(const std::string& s);

// The bytes as a JSON string, quotes included: '"' and '\\' escaped, bytes
// below 0x20 as \u00XX, every other byte as it is (UTF-8 text stays UTF-8).
std::string JsonString(const std::string& text);

// A message-area text on one line: CR and LF become single spaces, and none
// is left at the ends.
std::string FoldLines(const std::string& text);

// Whether the bytes are well-formed UTF-8: no stray or missing
// continuation byte, no overlong form, no surrogate, nothing past U+10FFFF.
bool IsUtf8(const std::string& text);

}  // namespace mub

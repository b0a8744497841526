// Small text helpers over code page 936 byte strings.
#pragma once

#include <string>

namespace mub {

// The text without the spaces and tabs at either end. Only those two bytes
// go: a trail byte of a double-byte character is never taken for white
// space.
std::string Trim(const std::string& s);

}  // namespace mub

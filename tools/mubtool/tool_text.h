// Small text helpers of the package tool's output.
#pragma once

#include <cstdio>
#include <string>

namespace mub::tool {

// A UTF-8 text as a JSON string, quotes included.
std::string JsonString(const std::string& utf8);

// The bytes as they are, no "\n" to "\r\n".
void Print(FILE* stream, const std::string& text);

}  // namespace mub::tool

// Small text helpers of the package tool's output.
#pragma once

#include <cstdio>
#include <string>

namespace mub::tool {

// The bytes as they are, no "\n" to "\r\n".
void Print(FILE* stream, const std::string& text);

}  // namespace mub::tool

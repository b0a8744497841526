// Conversions at the emulator's edges: its configuration files and its JSON
// summaries are UTF-8, the machine's texts are code page 936 on the wire.
// One implementation per platform (iconv on Linux, the code-page functions
// on Windows).
#pragma once

#include <string>

namespace mub::emu {

bool Utf8ToCp936(const std::string& utf8, std::string* cp936);
bool Cp936ToUtf8(const std::string& cp936, std::string* utf8);

}  // namespace mub::emu

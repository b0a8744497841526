// What the package tool needs of the operating system: arguments, files and
// texts in UTF-8 at its edges, code page 936 inside. One file per platform.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace mub::tool {

// The command line in UTF-8, without the program name. On Windows it is
// taken from the wide command line, not from the ANSI argv.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Standard output and error written byte for byte (no "\n" to "\r\n").
void PrepareStandardStreams();

// fopen of a UTF-8 path.
FILE* OpenFile(const std::string& utf8Path, const char* mode);

// The folder of the tool's own file, in UTF-8, ending in a separator.
std::string ToolDirectory();

// A byte that is no code page 936 character becomes U+FFFD.
std::string Cp936ToUtf8(const std::string& cp936);
// False when the text is not UTF-8 or holds a character code page 936
// lacks.
bool Utf8ToCp936(const std::string& utf8, std::string* cp936);

}  // namespace mub::tool

// What the package tool needs of the operating system: arguments and files
// in UTF-8 at its edges. One file per platform; the texts themselves
// convert through tools/text_codec.
#pragma once

#include <cstdint>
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

// The size of f when it is a file on a disk; false for a pipe, a device or a
// folder, whose size says nothing of what reading gives.
bool RegularFileSize(FILE* f, uint64_t* size);

// A new file, open for writing, to take the place of target once written:
// in target's folder, so that moving it there is one step of the file
// system, under a name no other file has. Its path in *tempPath; null when
// none can be made there.
FILE* CreateReplacement(const std::string& utf8Target, std::string* tempPath);

// Writes what f holds through to the disk and closes f; false when any
// write failed.
bool CloseToDisk(FILE* f);

// Puts the file at from in the place of to, whether or not to exists, in
// one step: to is the old file or the new one, never a part of either.
bool MoveOver(const std::string& utf8From, const std::string& utf8To);

bool RemoveFile(const std::string& utf8Path);

// The folder of the tool's own file, in UTF-8, ending in a separator.
std::string ToolDirectory();

}  // namespace mub::tool

// What the package tool needs of the operating system: arguments and files
// in UTF-8 at its edges. One file per platform; the texts themselves
// convert through base/text_codec.h.
#pragma once

#include <atomic>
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

// Flushes f and writes it through to the disk; false when either failed (a
// pipe or a terminal has no disk to write through to).
bool SyncFile(FILE* f);

// The C library's text for errno now.
std::string ErrnoText();

// The computer's name, UTF-8; empty when the system tells none.
std::string HostName();

// The folder of the tool's own file, in UTF-8, ending in a separator.
std::string ToolDirectory();

// The system's texts (code page 936) as the upgrade command shows them and
// writes them into its records: UTF-8 on Linux, code page 936 as they are
// on Windows, where the console is switched to that code page for them.
std::string ConsoleText(const std::string& cp936);
// A text of the command line or the system's own (UTF-8) as the same
// records show it: as it is on Linux, in code page 936 on Windows (where it
// has no such character, as it came).
std::string ConsoleTextOfUtf8(const std::string& utf8);
void UseConsoleTextOnConsole();

// Whether the stream is a terminal on which a line can be rewritten in
// place (on Windows a console that takes the escape sequences to move the
// cursor, which this switches on).
bool RewritableTerminal(FILE* stream);

// Whether both streams write to one terminal (on Windows, both to the
// console), so that what one prints lands among the lines of the other.
bool SameTerminal(FILE* a, FILE* b);

// Whether ConsoleText gives code page 936 (Windows) rather than UTF-8.
bool ConsoleTextIsCp936();

// The size in character cells of the terminal the stream writes to (on
// Windows the console window's rows and its buffer's width, at which a
// line wraps); false when it is none or does not tell.
bool TerminalSize(FILE* stream, int* rows, int* columns);

// From now on a wait of a millisecond lasts about a millisecond: on Windows
// the timer resolution is raised for the rest of the process, as the window
// raises it for a run (otherwise each such wait, and so each poll of the
// link, lasts a whole 15.6 ms tick).
void UseFineTimers();
// The same for the calling thread, before its first wait: Linux lets a
// sleep or a timed wait end as late as its thread's timer slack, 50 µs
// unless the thread asks for less, so that the link's 10 µs wait before
// every frame would last six times as long and each timed wait up to 50 µs
// more. Once per thread is enough; later calls cost nothing.
void UseFineTimersOnThisThread();

// From now on Ctrl+C sets the flag instead of ending the process, and so do
// SIGTERM and SIGHUP on Linux (a terminal closed, a remote session dropped)
// and the console window's closing on Windows.
void StopOnInterrupt(std::atomic<bool>* flag);

}  // namespace mub::tool

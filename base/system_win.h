// Small Win32 helpers shared by the shell, the serial port and the bridge
// binding.
#pragma once

#include <windows.h>

#include <string>

namespace mub {

// The folder of the program's own file, without a trailing "\".
std::string ProgramDirectory();
// A file of the given name in the program's folder: where cfg.ini, the
// deployment file and the bridge library live.
std::string ProgramFile(const std::string& name);

// "<what> 错误ID：<code>  <system text>": the form in which the program
// reports a failed system call. The system text is FormatMessageA's, with
// its trailing line break removed.
std::string SystemErrorText(const std::string& what, DWORD code);

}  // namespace mub

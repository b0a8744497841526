// What mubtool's commands share with its entry: the exit codes, and the
// ways a command ends early, with the usage or with the cause on standard
// error.
#pragma once

#include <string>

namespace mub::tool {

constexpr int EXIT_OK = 0;
constexpr int EXIT_REJECTED = 1;
constexpr int EXIT_USAGE = 2;

// The problem (when there is one) and the usage; EXIT_USAGE.
int Usage(const std::string& problem);
// A loader message (code page 936) on standard error, in UTF-8;
// EXIT_REJECTED.
int Rejected(const char* message);
// "mubtool: PROBLEM" on standard error; EXIT_REJECTED.
int Failed(const std::string& problem);

}  // namespace mub::tool

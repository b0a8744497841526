// What a process holds of the system: handles, threads and memory, read
// from outside, so that a long test can tell a program that keeps growing
// from one that gives back what each run took.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace uidriver {

struct ProcessUsage {
    uint32_t handles = 0;
    uint32_t threads = 0;
    uint64_t privateBytes = 0;
    uint64_t workingSet = 0;
};

// The access ReadProcessUsage needs on the process handle.
constexpr DWORD kUsageAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE;

// False with the reason in *why when a figure cannot be read.
bool ReadProcessUsage(HANDLE process, DWORD pid, ProcessUsage* usage, std::string* why);

}  // namespace uidriver

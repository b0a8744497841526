#include "tools/uidriver/process_usage.h"

#include <psapi.h>
#include <tlhelp32.h>

#include "base/handles_win.h"

namespace uidriver {
namespace {

// Handle values are multiples of 4 from 4 on, and a new handle takes the
// lowest free slot, so the table stays dense; the scan ends after this many
// free slots in a row past the last one in use.
constexpr uintptr_t kHandleStep = 4;
constexpr uint32_t kFreeSlotsToEnd = 1024;

// Counts the process's handles by duplicating each handle value in turn:
// a value that duplicates is a handle of the process. GetProcessHandleCount
// would say it at once, but Wine answers it with 0.
uint32_t CountHandlesByDuplicating(HANDLE process) {
    uint32_t count = 0, freeInARow = 0;
    HANDLE self = GetCurrentProcess();
    for (uintptr_t value = kHandleStep; freeInARow < kFreeSlotsToEnd; value += kHandleStep) {
        HANDLE copy = nullptr;
        if (DuplicateHandle(process, reinterpret_cast<HANDLE>(value), self, &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            CloseHandle(copy);
            ++count;
            freeInARow = 0;
        } else {
            ++freeInARow;
        }
    }
    return count;
}

// The committed private memory of the process, region by region: what
// private bytes are. Wine fills PrivateUsage of another process from its
// swap use, which is 0 on a machine without swap.
uint64_t CommittedPrivateBytes(HANDLE process) {
    uint64_t total = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr;
         VirtualQueryEx(process, at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        if (region.RegionSize == 0) break;
    }
    return total;
}

bool CountThreads(DWORD pid, uint32_t* threads) {
    mub::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot.valid()) return false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    *threads = 0;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more;
         more = Thread32Next(snapshot.get(), &entry))
        if (entry.th32OwnerProcessID == pid) ++*threads;
    return true;
}

}  // namespace

bool ReadProcessUsage(HANDLE process, DWORD pid, ProcessUsage* usage, std::string* why) {
    DWORD handles = 0;
    if (!GetProcessHandleCount(process, &handles)) {
        *why = "no handle count";
        return false;
    }
    usage->handles = handles > 0 ? handles : CountHandlesByDuplicating(process);
    if (!CountThreads(pid, &usage->threads) || usage->threads == 0) {
        *why = "no thread count";
        return false;
    }
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                              sizeof memory)) {
        *why = "no memory figures";
        return false;
    }
    usage->privateBytes =
        memory.PrivateUsage > 0 ? memory.PrivateUsage : CommittedPrivateBytes(process);
    usage->workingSet = memory.WorkingSetSize;
    return true;
}

}  // namespace uidriver

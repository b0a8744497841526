#include "base/profile_win.h"

#include <windows.h>

#include <vector>

namespace mub {

std::string WinProfile::read(const std::string& section, const std::string& key,
                             const std::string& fallback) {
    // Values may be of any length: grow until the value fits, which the
    // function shows by returning less than the buffer size minus one.
    std::vector<char> buffer(256);
    for (;;) {
        DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), fallback.c_str(),
                                           buffer.data(), static_cast<DWORD>(buffer.size()),
                                           path_.c_str());
        if (n + 1 < buffer.size() || buffer.size() >= (1u << 24)) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 4);
    }
}

void WinProfile::write(const std::string& section, const std::string& key,
                       const std::string& value) {
    WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), path_.c_str());
}

}  // namespace mub

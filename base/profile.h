// Reading and writing values of a profile file (cfg.ini). The Win32 side
// uses GetPrivateProfileStringA and WritePrivateProfileStringA; tests use an
// in-memory table that keeps the same rules: a missing key or file gives the
// default, a key present with nothing after "=" gives an empty value, a
// write replaces in place or adds, and its result is not looked at.
#pragma once

#include <string>

namespace mub {

class Profile {
public:
    virtual ~Profile() = default;
    virtual std::string read(const std::string& section, const std::string& key,
                             const std::string& fallback = std::string()) = 0;
    virtual void write(const std::string& section, const std::string& key,
                       const std::string& value) = 0;
};

}  // namespace mub

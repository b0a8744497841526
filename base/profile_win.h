// cfg.ini through the Windows profile functions.
#pragma once

#include <string>

#include "base/profile.h"

namespace mub {

class WinProfile : public Profile {
public:
    void setPath(const std::string& path) { path_ = path; }
    const std::string& path() const { return path_; }
    std::string read(const std::string& section, const std::string& key,
                     const std::string& fallback = std::string()) override;
    void write(const std::string& section, const std::string& key,
               const std::string& value) override;

private:
    std::string path_;
};

}  // namespace mub

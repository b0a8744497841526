// An in-memory profile file with the rules of the Windows profile functions
// that the program relies on, and a record of every write.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/profile.h"

namespace mub::test {

class MemoryProfile : public Profile {
public:
    struct Value {
        std::string section, key, value;
    };

    std::string read(const std::string& section, const std::string& key,
                     const std::string& fallback = std::string()) override {
        for (const Value& v : values)
            if (v.section == section && v.key == key) return v.value;
        return fallback;
    }

    void write(const std::string& section, const std::string& key,
               const std::string& value) override {
        writes.push_back({section, key, value});
        for (Value& v : values)
            if (v.section == section && v.key == key) {
                v.value = value;
                return;
            }
        values.push_back({section, key, value});
    }

    std::vector<Value> values;  // file order
    std::vector<Value> writes;  // every write, in order
};

}  // namespace mub::test

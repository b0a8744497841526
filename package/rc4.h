// RC4, with no key-stream bytes discarded. The same call enciphers and
// deciphers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mub {

class Rc4 {
public:
    // The key's bytes are taken unsigned; it must not be empty.
    explicit Rc4(std::string_view key);
    // XORs the next length bytes of the key stream into data, in place.
    void apply(unsigned char* data, size_t length);
    void apply(char* data, size_t length) {
        apply(reinterpret_cast<unsigned char*>(data), length);
    }

private:
    // Words, not bytes: byte-wide table accesses are slower on common CPUs.
    uint32_t s_[256];
    uint8_t i_ = 0;
    uint8_t j_ = 0;
};

}  // namespace mub

// MD5 (RFC 1321): the digest that closes every plain package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mub {

class Md5 {
public:
    Md5();
    void update(const void* data, size_t length);
    // The 16 digest bytes; the object is spent afterwards.
    void finish(uint8_t digest[16]);

private:
    void blocks(const uint8_t* data, size_t count);

    uint32_t state_[4];
    uint64_t length_ = 0;  // bytes so far
    uint8_t buffer_[64];
};

// The digest of bytes as 32 lowercase hexadecimal characters, high nibble
// first.
std::string Md5Hex(std::string_view bytes);

}  // namespace mub

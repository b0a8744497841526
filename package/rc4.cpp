#include "package/rc4.h"

namespace mub {

Rc4::Rc4(std::string_view key) {
    for (uint32_t k = 0; k < 256; ++k) s_[k] = k;
    const size_t n = key.size();
    unsigned j = 0;
    for (unsigned i = 0; i < 256; ++i) {
        j = (j + s_[i] + static_cast<uint8_t>(key[i % n])) & 0xFF;
        const uint32_t t = s_[i];
        s_[i] = s_[j];
        s_[j] = t;
    }
}

void Rc4::apply(unsigned char* data, size_t length) {
    // Indices in locals: the compiler keeps them in registers only if they
    // cannot alias the state array.
    uint32_t* s = s_;
    unsigned i = i_, j = j_;
    for (size_t k = 0; k < length; ++k) {
        i = (i + 1) & 0xFF;
        const uint32_t si = s[i];
        j = (j + si) & 0xFF;
        const uint32_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        data[k] ^= static_cast<unsigned char>(s[(si + sj) & 0xFF]);
    }
    i_ = static_cast<uint8_t>(i);
    j_ = static_cast<uint8_t>(j);
}

}  // namespace mub

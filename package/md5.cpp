#include "package/md5.h"

#include <cstring>

namespace mub {
namespace {

inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

#define MUB_MD5_STEP(f, a, b, c, d, x, s, t) \
    a += f(b, c, d) + (x) + (t);             \
    a = Rotl(a, s) + b

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

}  // namespace

Md5::Md5() : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u} {}

void Md5::blocks(const uint8_t* p, size_t count) {
    uint32_t a0 = state_[0], b0 = state_[1], c0 = state_[2], d0 = state_[3];
    for (; count > 0; --count, p += 64) {
        uint32_t x[16];
        for (int k = 0; k < 16; ++k) x[k] = Load32(p + 4 * k);
        uint32_t a = a0, b = b0, c = c0, d = d0;

        // Round 1
        MUB_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
        MUB_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
        MUB_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
        MUB_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
        MUB_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
        MUB_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
        MUB_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
        MUB_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
        MUB_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
        MUB_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
        MUB_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
        MUB_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
        MUB_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
        MUB_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
        MUB_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
        MUB_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

        // Round 2
        MUB_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
        MUB_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
        MUB_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
        MUB_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
        MUB_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
        MUB_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
        MUB_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
        MUB_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
        MUB_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
        MUB_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
        MUB_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
        MUB_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
        MUB_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
        MUB_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
        MUB_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
        MUB_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // Round 3
        MUB_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
        MUB_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
        MUB_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
        MUB_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
        MUB_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
        MUB_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
        MUB_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
        MUB_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
        MUB_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
        MUB_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
        MUB_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
        MUB_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
        MUB_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
        MUB_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
        MUB_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
        MUB_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

        // Round 4
        MUB_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
        MUB_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
        MUB_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
        MUB_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
        MUB_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
        MUB_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
        MUB_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
        MUB_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
        MUB_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
        MUB_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
        MUB_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
        MUB_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
        MUB_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
        MUB_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
        MUB_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
        MUB_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    state_[0] = a0;
    state_[1] = b0;
    state_[2] = c0;
    state_[3] = d0;
}

#undef MUB_MD5_STEP

void Md5::update(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t used = static_cast<size_t>(length_ % 64);
    length_ += length;
    if (used > 0) {
        size_t take = 64 - used < length ? 64 - used : length;
        std::memcpy(buffer_ + used, p, take);
        p += take;
        length -= take;
        if (used + take < 64) return;
        blocks(buffer_, 1);
    }
    // Whole blocks straight from the caller's bytes, without a copy.
    blocks(p, length / 64);
    p += length / 64 * 64;
    std::memcpy(buffer_, p, length % 64);
}

void Md5::finish(uint8_t digest[16]) {
    const uint64_t bits = length_ * 8;
    uint8_t pad[72] = {0x80};
    size_t used = static_cast<size_t>(length_ % 64);
    size_t padLength = used < 56 ? 56 - used : 120 - used;
    uint8_t tail[8];
    for (int k = 0; k < 8; ++k) tail[k] = static_cast<uint8_t>(bits >> (8 * k));
    update(pad, padLength);
    update(tail, 8);
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 4; ++b) digest[4 * k + b] = static_cast<uint8_t>(state_[k] >> (8 * b));
}

std::string Md5Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    Md5 md5;
    md5.update(bytes.data(), bytes.size());
    uint8_t digest[16];
    md5.finish(digest);
    std::string hex(32, '0');
    for (int k = 0; k < 16; ++k) {
        hex[2 * k] = kDigits[digest[k] >> 4];
        hex[2 * k + 1] = kDigits[digest[k] & 0x0F];
    }
    return hex;
}

}  // namespace mub

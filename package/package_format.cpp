#include "package/package_format.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "package/md5.h"
#include "package/package_texts.h"
#include "package/rc4.h"

namespace mub {
namespace {

uint32_t LoadLe32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

inline unsigned char AsciiLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

bool EqualsNoCase(const char* a, std::string_view b) {
    for (size_t k = 0; k < b.size(); ++k)
        if (AsciiLower(static_cast<unsigned char>(a[k])) != AsciiLower(static_cast<unsigned char>(b[k])))
            return false;
    return true;
}

// Where the scanners must look closer: a lead byte (0x81 to 0xFE begins a
// double-byte character of code page 936, and the byte after it is its
// second half, whatever its value), "\r", or the "=" that ends every key.
// Hexadecimal data holds none of them, so a data line of megabytes passes
// the scanners at the speed of one table look-up a byte. The classes that
// matter to a value, LEAD and KEY_END, are the odd ones.
enum : uint8_t { PLAIN = 0, LEAD = 1, CR = 2, KEY_END = 3 };
struct ByteClasses {
    uint8_t cls[256] = {};
    ByteClasses() {
        for (int c = 0x81; c <= 0xFE; ++c) cls[c] = LEAD;
        cls[static_cast<unsigned char>('\r')] = CR;
        cls[static_cast<unsigned char>('=')] = KEY_END;
    }
};
const ByteClasses kClasses;

inline uint8_t ClassOf(char c) { return kClasses.cls[static_cast<unsigned char>(c)]; }

// Calls piece(data, length) for each run of the line between occurrences
// of key (any letter case); stops early when piece returns false. Every key
// ends in "=" and holds no other "=", so an occurrence is found at its "="
// and none overlaps another. An occurrence must start on a character
// boundary: not on the second byte of a double-byte character, and not
// inside an occurrence already removed.
template <class Piece>
void ForEachPiece(std::string_view line, std::string_view key, Piece&& piece) {
    const char* s = line.data();
    const size_t n = line.size();
    const size_t k = key.size();
    if (k == 0) {
        if (n) piece(s, n);
        return;
    }
    size_t pieceStart = 0;
    size_t floor = 0;  // the first position a key may start at
    size_t p = 0;
    for (;;) {
        while (p < n && (ClassOf(s[p]) & 1) == 0) ++p;
        if (p >= n) break;
        if (ClassOf(s[p]) == LEAD) {
            p += 2;  // the second half is part of the value, never a key
            floor = p;
            continue;
        }
        ++p;  // past the "="
        if (p >= k && p - k >= floor && EqualsNoCase(s + p - k, key)) {
            if (p - k > pieceStart && !piece(s + pieceStart, p - k - pieceStart)) return;
            pieceStart = floor = p;
        }
    }
    if (pieceStart < n) piece(s + pieceStart, n - pieceStart);
}

struct HexTable {
    int8_t value[256];
    HexTable() {
        for (int c = 0; c < 256; ++c) {
            int u = c >= 'a' && c <= 'z' ? c - 32 : c;
            if (u < 1 || u > 70)
                value[c] = -1;
            else if (u >= '0' && u <= '9')
                value[c] = static_cast<int8_t>(u - '0');
            else if (u >= 'A' && u <= 'F')
                value[c] = static_cast<int8_t>(u - 'A' + 10);
            else
                value[c] = 0;
        }
    }
};
const HexTable kHex;

const char* const kKeys[4] = {"id=", "ISPVer=", "Firmware=", "data="};

// Ends inflateEnd on every path, thrown allocation failures included.
struct InflateStream {
    z_stream zs{};
    bool open = false;
    ~InflateStream() {
        if (open) inflateEnd(&zs);
    }
};

std::string InflateWithin(const char* in, size_t inLength, size_t capacity, size_t firstGuess) {
    InflateStream stream;
    z_stream& zs = stream.zs;
    if (inflateInit(&zs) != Z_OK) return {};
    stream.open = true;

    std::string out(firstGuess, '\0');
    size_t produced = 0;
    size_t inLeft = inLength;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs.avail_in = 0;
    unsigned char probe;
    for (;;) {
        if (zs.avail_in == 0 && inLeft > 0) {
            zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
            inLeft -= zs.avail_in;
        }
        // At the capacity the stream may still have only its trailer left:
        // give it one spare byte, which it must not use.
        bool probing = false;
        if (produced == out.size()) {
            if (out.size() < capacity)
                out.resize(std::min(capacity, std::max<size_t>(out.size() * 2, 4096)));
            else
                probing = true;
        }
        if (probing) {
            zs.next_out = &probe;
            zs.avail_out = 1;
        } else {
            zs.next_out = reinterpret_cast<Bytef*>(&out[produced]);
            zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
        }
        const int r = inflate(&zs, Z_NO_FLUSH);
        if (probing) {
            if (zs.avail_out == 0) return {};
        } else {
            produced = reinterpret_cast<char*>(zs.next_out) - out.data();
        }
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) return {};
        const bool roomLeft = probing || produced < out.size();
        if (roomLeft && zs.avail_in == 0 && inLeft == 0) return {};  // cut short
    }
    out.resize(produced);
    return out;
}

}  // namespace

std::string InflateContainer(std::string_view container) {
    // Magic
    if (container.size() < CONTAINER_HEADER_SIZE || LoadLe32(container.data()) != CONTAINER_MAGIC)
        return {};
    // Capacity, with the wrap-around of 32-bit arithmetic
    const int32_t stored = static_cast<int32_t>(LoadLe32(container.data() + 4));
    const int32_t capacity = static_cast<int32_t>(static_cast<uint32_t>(stored) * 2u);
    if (capacity <= 0) return {};
    // Inflate. The stored size is only a claim: the first buffer is the
    // stored size (and a little, so that an honest stream ends inside it),
    // but never more than a few times the input.
    const char* in = container.data() + CONTAINER_HEADER_SIZE;
    const size_t inLength = container.size() - CONTAINER_HEADER_SIZE;
    size_t guess = std::min<size_t>(static_cast<size_t>(capacity),
                                    std::min<uint64_t>(uint64_t(inLength) * 8 + 65536,
                                                       stored > 0 ? uint64_t(stored) + 64 : 65536));
    try {
        return InflateWithin(in, inLength, static_cast<size_t>(capacity), guess);
    } catch (const std::bad_alloc&) {
        return {};
    } catch (const std::length_error&) {
        return {};
    }
}

std::optional<std::string> UnpackPackage(std::string fileBytes, std::string_view key) {
    if (key.empty()) return std::nullopt;
    // Decipher in place
    Rc4(key).apply(fileBytes.data(), fileBytes.size());
    // Inflate
    std::string plain = InflateContainer(fileBytes);
    fileBytes = std::string();
    if (plain.empty()) return std::nullopt;
    // Split off the digest text, up to a NUL among its bytes
    const size_t bodyLength = plain.size() > DIGEST_TEXT_SIZE ? plain.size() - DIGEST_TEXT_SIZE : 0;
    std::string_view digest = std::string_view(plain).substr(bodyLength);
    digest = digest.substr(0, digest.find('\0'));
    // Compare, letter case counting
    if (Md5Hex(std::string_view(plain.data(), bodyLength)) != digest) return std::nullopt;
    plain.resize(bodyLength);
    return plain;
}

bool FieldText::empty() const {
    bool any = false;
    ForEachPiece(line_, key_, [&](const char*, size_t) { return !(any = true); });
    return !any;
}

std::string FieldText::str() const {
    std::string s;
    ForEachPiece(line_, key_, [&](const char* p, size_t n) {
        s.append(p, n);
        return true;
    });
    return s;
}

PackageText ParsePackageText(std::string_view text) {
    PackageText fields;
    FieldText* slots[4] = {&fields.model, &fields.hardwareVersion, &fields.softwareVersion,
                           &fields.data};
    const size_t keyLengths[4] = {std::strlen(kKeys[0]), std::strlen(kKeys[1]),
                                  std::strlen(kKeys[2]), std::strlen(kKeys[3])};
    const char* s = text.data();
    const size_t n = text.size();
    size_t p = 0;
    while (p < n) {
        const size_t start = p;
        size_t floor = p;  // as in ForEachPiece: where a key may start
        size_t end = n;
        bool has[4] = {};
        while (p < n) {
            while (p < n && ClassOf(s[p]) == PLAIN) ++p;
            if (p >= n) break;
            const uint8_t cls = ClassOf(s[p]);
            if (cls == LEAD) {
                p += 2;  // the second half never ends a line nor starts a key
                floor = p;
            } else if (cls == CR) {
                if (p + 1 < n && s[p + 1] == '\n') {
                    end = p;
                    break;
                }
                ++p;
            } else {
                ++p;  // past the "=": which keys, exactly so spelt, end here?
                for (int k = 0; k < 4; ++k)
                    if (p - floor >= keyLengths[k] &&
                        std::memcmp(s + p - keyLengths[k], kKeys[k], keyLengths[k]) == 0)
                        has[k] = true;
            }
        }
        const std::string_view line = text.substr(start, std::min(end, n) - start);
        for (int k = 0; k < 4; ++k)
            if (has[k]) *slots[k] = FieldText(line, std::string_view(kKeys[k], keyLengths[k]));
        // past "\r\n"; after a final one there is no further line
        p = end < n ? end + 2 : n;
    }
    return fields;
}

std::optional<std::string> DecodeHexImage(const FieldText& data) {
    std::string image(data.line().size() / 2, '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&image[0]);
    size_t count = 0;
    int pending = -2;  // value of the first character of a pair; -2: none
    bool bad = false;
    // Both halves of a pair are judged only once paired: an odd final
    // character is ignored, whatever it is.
    ForEachPiece(data.line(), data.key(), [&](const char* text, size_t n) {
        // Locals, so that the stores into the image cannot be taken to
        // change them.
        const int8_t* value = kHex.value;
        const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
        unsigned char* o = out + count;
        size_t i = 0;
        if (pending != -2) {
            const int v = value[u[0]];
            if ((pending | v) < 0) return !(bad = true);
            *o++ = static_cast<unsigned char>(pending << 4 | v);
            pending = -2;
            i = 1;
        }
        for (; i + 1 < n; i += 2) {
            const int hi = value[u[i]], lo = value[u[i + 1]];
            if ((hi | lo) < 0) return !(bad = true);
            *o++ = static_cast<unsigned char>(hi << 4 | lo);
        }
        if (i < n) pending = value[u[i]];
        count = static_cast<size_t>(o - out);
        return true;
    });
    if (bad) return std::nullopt;
    image.resize(count);
    return image;
}

int HexDigitValue(char c) { return kHex.value[static_cast<unsigned char>(c)]; }

PackageCheck CheckPackage(std::string fileBytes, std::string_view key) {
    PackageCheck check;
    // No key, no package.
    if (key.empty()) {
        check.failure = kMsgKeyMissing;
        return check;
    }
    // Decipher, inflate, check the digest.
    std::optional<std::string> body = UnpackPackage(std::move(fileBytes), key);
    if (!body) {
        check.failure = kMsgFileCorrupt;
        return check;
    }
    // The text up to its first NUL.
    std::string_view text(*body);
    text = text.substr(0, text.find('\0'));
    const PackageText fields = ParsePackageText(text);
    // Four non-empty fields, and an image of at least one byte made of
    // nothing but table characters.
    if (fields.model.empty() || fields.hardwareVersion.empty() || fields.softwareVersion.empty() ||
        fields.data.empty()) {
        check.failure = kMsgFormatError;
        return check;
    }
    std::optional<std::string> image = DecodeHexImage(fields.data);
    if (!image || image->empty()) {
        check.failure = kMsgFormatError;
        return check;
    }
    check.contents.model = fields.model.str();
    check.contents.hardwareVersion = fields.hardwareVersion.str();
    check.contents.softwareVersion = fields.softwareVersion.str();
    check.contents.image = std::move(*image);
    return check;
}

}  // namespace mub

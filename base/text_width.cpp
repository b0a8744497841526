#include "base/text_width.h"

#include <cstddef>
#include <cstdint>

namespace mub {
namespace {

// The length of the UTF-8 sequence that starts with b, and its code point;
// a byte that starts none counts as one character of its own.
size_t Utf8Char(const std::string& s, size_t at, uint32_t* code) {
    const unsigned char b = static_cast<unsigned char>(s[at]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || at + n > s.size()) {
        *code = 0xFFFD;
        return 1;
    }
    uint32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const unsigned char t = static_cast<unsigned char>(s[at + k]);
        if ((t & 0xC0) != 0x80) {
            *code = 0xFFFD;
            return 1;
        }
        c = c << 6 | (t & 0x3F);
    }
    *code = c;
    return n;
}

int CodeColumns(uint32_t c) {
    struct Range {
        uint32_t first, last;
    };
    // East Asian wide and full-width characters, and those of ambiguous
    // width that code page 936 holds (general punctuation, symbols, box
    // drawing, the replacement character): a terminal in a Chinese setting
    // shows them two columns wide.
    static const Range kTwo[] = {
        {0x00A1, 0x00FF}, {0x0391, 0x03C9}, {0x0401, 0x0451}, {0x1100, 0x115F},
        {0x2010, 0x206F}, {0x2100, 0x27BF}, {0x2E80, 0x303E}, {0x3041, 0x33FF},
        {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},
        {0xE000, 0xFAFF}, {0xFE10, 0xFE19}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6}, {0xFFFD, 0xFFFD}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
        {0x20000, 0x3FFFD},
    };
    for (const Range& r : kTwo)
        if (c >= r.first && c <= r.last) return 2;
    return 1;
}

// The length and columns of the character at the offset.
size_t NextChar(const std::string& s, size_t at, ConsoleEncoding encoding, int* columns) {
    const unsigned char b = static_cast<unsigned char>(s[at]);
    if (encoding == ConsoleEncoding::CP936) {
        // A lead byte and its trail byte make one character two columns wide.
        bool pair = b >= 0x81 && b <= 0xFE && at + 1 < s.size();
        *columns = pair ? 2 : 1;
        return pair ? 2 : 1;
    }
    uint32_t code;
    size_t n = Utf8Char(s, at, &code);
    *columns = CodeColumns(code);
    return n;
}

}  // namespace

int DisplayColumns(const std::string& text, ConsoleEncoding encoding) {
    int total = 0, columns = 0;
    for (size_t at = 0; at < text.size(); total += columns)
        at += NextChar(text, at, encoding, &columns);
    return total;
}

std::string CutToColumns(const std::string& text, ConsoleEncoding encoding, int columns) {
    size_t at = 0;
    int used = 0;
    while (at < text.size()) {
        int width;
        size_t n = NextChar(text, at, encoding, &width);
        if (used + width > columns) break;
        used += width;
        at += n;
    }
    return text.substr(0, at);
}

}  // namespace mub

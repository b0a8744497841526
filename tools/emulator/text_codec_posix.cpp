#include <iconv.h>

#include <cerrno>

#include "tools/emulator/text_codec.h"

namespace mub::emu {
namespace {

bool Convert(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string result;
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buffer[256];
    bool ok = true;
    while (srcLeft > 0) {
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        result.append(buffer, sizeof buffer - dstLeft);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    if (ok) *out = result;
    return ok;
}

}  // namespace

// GBK is glibc's name for code page 936, the same table g++ uses for the
// program's own texts.
bool Utf8ToCp936(const std::string& utf8, std::string* cp936) {
    return Convert("GBK", "UTF-8", utf8, cp936);
}

bool Cp936ToUtf8(const std::string& cp936, std::string* utf8) {
    return Convert("UTF-8", "GBK", cp936, utf8);
}

}  // namespace mub::emu

#include <iconv.h>

#include <cerrno>

#include "base/text_codec.h"

namespace mub {
namespace {

// GBK is glibc's name for code page 936, the same table g++ uses for the
// program's own texts. With replace, a byte that starts no character
// becomes U+FFFD and the conversion goes on.
bool Convert(const char* to, const char* from, const std::string& in, std::string* out,
             bool replace) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string result;
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    bool ok = true;
    while (srcLeft > 0) {
        char buffer[512];
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        result.append(buffer, sizeof buffer - dstLeft);
        if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
        if (!replace) {
            ok = false;
            break;
        }
        result += "\xEF\xBF\xBD";
        ++src;
        --srcLeft;
    }
    iconv_close(cd);
    if (ok) *out = std::move(result);
    return ok;
}

}  // namespace

bool Utf8ToCp936(const std::string& utf8, std::string* cp936) {
    return Convert("GBK", "UTF-8", utf8, cp936, false);
}

bool Cp936ToUtf8(const std::string& cp936, std::string* utf8) {
    return Convert("UTF-8", "GBK", cp936, utf8, false);
}

std::string Cp936ToUtf8ForDisplay(const std::string& cp936) {
    std::string utf8;
    Convert("UTF-8", "GBK", cp936, &utf8, true);
    return utf8;
}

}  // namespace mub

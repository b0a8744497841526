#include <windows.h>

#include "base/text_codec.h"

namespace mub {
namespace {

constexpr UINT CP_CHINESE = 936;

// strict: a byte that starts no character, or a character the target lacks,
// fails the conversion instead of turning into a replacement or look-alike.
bool Convert(UINT from, UINT to, const std::string& in, std::string* out, bool strict) {
    if (in.empty()) {
        out->clear();
        return true;
    }
    DWORD inFlags = strict ? MB_ERR_INVALID_CHARS : 0;
    int wide = MultiByteToWideChar(from, inFlags, in.data(), int(in.size()), nullptr, 0);
    if (wide <= 0) return false;
    std::wstring w(size_t(wide), L'\0');
    MultiByteToWideChar(from, inFlags, in.data(), int(in.size()), &w[0], wide);
    BOOL lossy = FALSE;
    BOOL* lossyFlag = to == CP_UTF8 || !strict ? nullptr : &lossy;
    DWORD outFlags = to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    int n = WideCharToMultiByte(to, outFlags, w.data(), wide, nullptr, 0, nullptr, lossyFlag);
    if (n <= 0 || lossy) return false;
    std::string result(size_t(n), '\0');
    WideCharToMultiByte(to, outFlags, w.data(), wide, &result[0], n, nullptr, lossyFlag);
    *out = std::move(result);
    return true;
}

}  // namespace

bool Utf8ToCp936(const std::string& utf8, std::string* cp936) {
    return Convert(CP_UTF8, CP_CHINESE, utf8, cp936, true);
}

bool Cp936ToUtf8(const std::string& cp936, std::string* utf8) {
    return Convert(CP_CHINESE, CP_UTF8, cp936, utf8, true);
}

std::string Cp936ToUtf8ForDisplay(const std::string& cp936) {
    std::string utf8;
    Convert(CP_CHINESE, CP_UTF8, cp936, &utf8, false);
    return utf8;
}

}  // namespace mub

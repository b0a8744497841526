#include <windows.h>

#include "tools/emulator/text_codec.h"

namespace mub::emu {
namespace {

bool Convert(UINT from, UINT to, const std::string& in, std::string* out) {
    if (in.empty()) {
        out->clear();
        return true;
    }
    int wide = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in.data(), int(in.size()), nullptr, 0);
    if (wide <= 0) return false;
    std::wstring w(size_t(wide), L'\0');
    MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in.data(), int(in.size()), &w[0], wide);
    // A character the target lacks must fail, not turn into '?'.
    BOOL lossy = FALSE;
    BOOL* lossyFlag = to == CP_UTF8 ? nullptr : &lossy;
    DWORD flags = to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    int n = WideCharToMultiByte(to, flags, w.data(), wide, nullptr, 0, nullptr, lossyFlag);
    if (n <= 0 || lossy) return false;
    std::string result(size_t(n), '\0');
    WideCharToMultiByte(to, flags, w.data(), wide, &result[0], n, nullptr, lossyFlag);
    *out = result;
    return true;
}

}  // namespace

bool Utf8ToCp936(const std::string& utf8, std::string* cp936) {
    return Convert(CP_UTF8, 936, utf8, cp936);
}

bool Cp936ToUtf8(const std::string& cp936, std::string* utf8) {
    return Convert(936, CP_UTF8, cp936, utf8);
}

}  // namespace mub::emu

#include "tools/uidriver/remote.h"

namespace uidriver {

bool Utf8ToWide(const std::string& utf8, std::wstring* wide) {
    wide->clear();
    if (utf8.empty()) return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return false;
    wide->resize(n);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                        static_cast<int>(utf8.size()), &(*wide)[0], n);
    return true;
}

std::string WideToUtf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                nullptr, 0, nullptr, nullptr);
    std::string utf8(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                            &utf8[0], n, nullptr, nullptr);
    return utf8;
}

bool Ask(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(hwnd, message, wparam, lparam, SMTO_NORMAL, kAnswerMs, &answer))
        return false;
    if (result) *result = static_cast<LRESULT>(answer);
    return true;
}

bool ControlText(HWND hwnd, std::wstring* text) {
    LRESULT length = 0;
    if (!Ask(hwnd, WM_GETTEXTLENGTH, 0, 0, &length)) return false;
    // The length may grow between the two messages; WM_GETTEXT truncates.
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    LRESULT copied = 0;
    if (!Ask(hwnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(&buffer[0]), &copied))
        return false;
    buffer.resize(static_cast<size_t>(copied) < buffer.size() ? copied : buffer.size() - 1);
    *text = buffer;
    return true;
}

std::wstring Caption(HWND hwnd) {
    wchar_t buffer[1024];
    int n = InternalGetWindowText(hwnd, buffer, 1024);
    return std::wstring(buffer, n > 0 ? n : 0);
}

std::wstring ClassName(HWND hwnd) {
    wchar_t buffer[256];
    int n = GetClassNameW(hwnd, buffer, 256);
    return std::wstring(buffer, n > 0 ? n : 0);
}

DWORD ProcessOf(HWND hwnd) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    return pid;
}

namespace {

BOOL CALLBACK Collect(HWND hwnd, LPARAM into) {
    reinterpret_cast<std::vector<HWND>*>(into)->push_back(hwnd);
    return TRUE;
}

}  // namespace

std::vector<HWND> TopLevelWindows() {
    std::vector<HWND> windows;
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

std::vector<HWND> Descendants(HWND parent) {
    std::vector<HWND> windows;
    EnumChildWindows(parent, Collect, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

bool IsOpenDialog(HWND hwnd) {
    return ClassName(hwnd) == L"#32770" && GetDlgItem(hwnd, 1136) &&
           (GetDlgItem(hwnd, 1148) || GetDlgItem(hwnd, 1152));
}

bool IsMessageBox(HWND hwnd) {
    if (ClassName(hwnd) != L"#32770") return false;
    HWND text = GetDlgItem(hwnd, 0xFFFF);
    return text && ClassName(text) == L"Static" && !IsOpenDialog(hwnd);
}

bool ReachableByClick(HWND control) {
    for (HWND w = control; w; w = GetAncestor(w, GA_PARENT)) {
        if (!IsWindowEnabled(w)) return false;
        if (!(GetWindowLongW(w, GWL_STYLE) & WS_CHILD)) break;
    }
    return true;
}

RemoteBuffer::RemoteBuffer(HANDLE process, size_t size)
    : process_(process),
      address_(process ? VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE,
                                        PAGE_READWRITE)
                       : nullptr),
      size_(size) {}

RemoteBuffer::~RemoteBuffer() {
    if (address_) VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
}

bool RemoteBuffer::clear() {
    std::string zeros(size_, '\0');
    SIZE_T written = 0;
    return WriteProcessMemory(process_, address_, zeros.data(), size_, &written) &&
           written == size_;
}

bool RemoteBuffer::read(void* into, size_t bytes) const {
    SIZE_T got = 0;
    return bytes <= size_ && ReadProcessMemory(process_, address_, into, bytes, &got) &&
           got == bytes;
}

}  // namespace uidriver

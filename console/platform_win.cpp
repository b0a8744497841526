#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <mmsystem.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/platform.h"

namespace mub::tool {
namespace {

// Converts in two calls, the first to measure and the second to fill. An empty result with ok true
// means empty input; with ok false, a failed conversion.
std::wstring Widen(UINT codePage, DWORD flags, const std::string& s, bool* ok) {
    *ok = true;
    // The API treats a length of zero as an error, so empty text is answered here.
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(codePage, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) {
        *ok = false;
        return std::wstring();
    }
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, flags, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string Narrow(UINT codePage, const std::wstring& w, bool* ok) {
    *ok = true;
    if (w.empty()) return std::string();
    BOOL lossy = FALSE;
    // WC_NO_BEST_FIT_CHARS: a character without a code page 936 form must
    // fail, not turn into a look-alike.
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    // For UTF-8 the API demands a null pointer here and fails otherwise.
    BOOL* lossyOut = codePage == CP_UTF8 ? nullptr : &lossy;
    const int n = WideCharToMultiByte(codePage, flags, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, lossyOut);
    if (n <= 0 || lossy) {
        *ok = false;
        return std::string();
    }
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, flags, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                        nullptr);
    return s;
}

std::wstring WidePath(const std::string& utf8Path) {
    bool ok;
    // Without MB_ERR_INVALID_CHARS malformed UTF-8 does not fail but is replaced, so ok is not
    // looked at.
    return Widen(CP_UTF8, 0, utf8Path, &ok);
}

}  // namespace

std::vector<std::string> Utf8Arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    // The argv of main comes in the ANSI code page and may have lost characters, so the command
    // line is read again in its wide form.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return args;
    for (int k = 1; k < count; ++k) {
        bool ok;
        args.push_back(Narrow(CP_UTF8, wide[k], &ok));
    }
    // The array and its strings are one block, freed by one call after the last argument is
    // copied.
    LocalFree(wide);
    return args;
}

void PrepareStandardStreams() {
    // In text mode the runtime would write each "\n" as "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // A console shows the UTF-8 output as text; a pipe or file gets the
    // bytes as they are.
    SetConsoleOutputCP(CP_UTF8);
}

FILE* OpenFile(const std::string& path, const char* mode) {
    bool ok;
    return _wfopen(WidePath(path).c_str(), Widen(CP_UTF8, 0, mode, &ok).c_str());
}

bool RegularFileSize(FILE* f, uint64_t* size) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    LARGE_INTEGER n;
    // A pipe or a console is not of the disk type, so it gives false and leaves size as it was.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &n)) return false;
    *size = static_cast<uint64_t>(n.QuadPart);
    return true;
}

FILE* CreateReplacement(const std::string& target, std::string* tempPath) {
    std::wstring folder = WidePath(target);
    const size_t cut = folder.find_last_of(L"\\/");
    if (cut != std::wstring::npos)
        folder.resize(cut + 1);
    else if (folder.size() >= 2 && folder[1] == L':')
        folder = folder.substr(0, 2) + L".";  // "C:x.mub" lies in C:'s current folder
    else
        folder = L".";
    // GetTempFileNameW makes the file, so that no other program takes the
    // name between choosing it and opening it.
    wchar_t name[MAX_PATH];
    // The 0 asks the system for a unique name and makes it create the file. The call fails for a
    // folder too long to leave room for the name within MAX_PATH.
    if (GetTempFileNameW(folder.c_str(), L"mub", 0, name) == 0) return nullptr;
    FILE* f = _wfopen(name, L"wb");
    if (!f) {
        // The file exists already, though empty, so a failed open has to remove it.
        DeleteFileW(name);
        return nullptr;
    }
    bool ok;
    *tempPath = Narrow(CP_UTF8, name, &ok);
    return f;
}

bool CloseToDisk(FILE* f) {
    // fflush hands the runtime's buffer to the system, and _commit then sends it to the disk; the
    // other order would leave the last bytes behind.
    const bool ok = std::fflush(f) == 0 && _commit(_fileno(f)) == 0;
    return std::fclose(f) == 0 && ok;
}

bool MoveOver(const std::string& from, const std::string& to) {
    // MoveFileW refuses a target that exists; rename in msvcrt does too.
    return MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool RemoveFile(const std::string& path) { return DeleteFileW(WidePath(path).c_str()) != 0; }

bool SyncFile(FILE* f) { return std::fflush(f) == 0 && _commit(_fileno(f)) == 0; }

// errno has to be read before another library call changes it.
std::string ErrnoText() { return std::strerror(errno); }

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    // The size goes in as characters, not bytes, and comes back as the name's length without its
    // terminator.
    DWORD n = sizeof name / sizeof name[0];
    if (!GetComputerNameW(name, &n)) return std::string();
    bool ok;
    return Narrow(CP_UTF8, std::wstring(name, n), &ok);
}

std::string ToolDirectory() {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
    // A path that does not fit is cut and its length reported as the buffer's size, so n at that
    // size counts as failure.
    if (n == 0 || n >= sizeof path / sizeof path[0]) return ".\\";
    std::wstring p(path, n);
    // The separator stays, so a file name can be appended directly: "C:\mub\tool.exe" gives
    // "C:\mub\".
    p = p.substr(0, p.find_last_of(L"\\/") + 1);
    bool ok;
    return Narrow(CP_UTF8, p, &ok);
}

}  // namespace mub::tool

namespace mub::tool {
namespace {

std::atomic<bool>* g_stopFlag = nullptr;

// The system calls this on a thread of its own, hence the atomic flag. TRUE keeps the default
// handler from ending the process at Ctrl+C; FALSE passes the event on.
BOOL WINAPI OnConsoleControl(DWORD event) {
    // The console's closing ends the process once this returns; the records
    // of the machines that have ended are on the disk by then.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (g_stopFlag) g_stopFlag->store(true);
    return TRUE;
}

}  // namespace

std::string ConsoleText(const std::string& cp936) { return cp936; }

std::string ConsoleTextOfUtf8(const std::string& utf8) {
    bool utf8Ok, cp936Ok;
    const std::wstring wide = Widen(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, &utf8Ok);
    std::string text = Narrow(936, wide, &cp936Ok);
    // If either step fails the text goes out as it came: an emoji has no code page 936 form, so
    // its UTF-8 bytes are returned unchanged.
    return utf8Ok && cp936Ok ? text : utf8;
}

// This replaces the UTF-8 output page that PrepareStandardStreams sets, so it takes effect only
// when called after it.
void UseConsoleTextOnConsole() { SetConsoleOutputCP(936); }

void UseFineTimers() { timeBeginPeriod(1); }

// The resolution is the process's, raised once by UseFineTimers.
void UseFineTimersOnThisThread() {}

bool RewritableTerminal(FILE* stream) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    // GetConsoleMode fails for a pipe or a file, which sorts out redirected output.
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
    // The mode's other bits are kept. A console that does not know escape sequences refuses the
    // new bit, and the answer is then false.
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool SameTerminal(FILE* a, FILE* b) {
    DWORD mode = 0;
    for (FILE* f : {a, b}) {
        HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
        if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
    }
    return true;
}

bool ConsoleTextIsCp936() { return true; }

bool TerminalSize(FILE* stream, int* rows, int* columns) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    // Rows come from the visible window, whose edges are inclusive: Top 10 and Bottom 39 make 30
    // rows. Columns come from the buffer's width, where lines wrap.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return false;
    *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    *columns = info.dwSize.X;
    return *rows > 0 && *columns > 0;
}

void StopOnInterrupt(std::atomic<bool>* flag) {
    // Set before the handler is registered, since an event may come at once; the flag must outlive
    // the handler.
    g_stopFlag = flag;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

}  // namespace mub::tool

// Another program on the operator's desktop, for the end-to-end tests: a
// plain window that shows which program file it is, what lies in front of
// it and, when asked, holds the global hot key F8 and counts its presses,
// or holds a file open as a program that has it open would.
//
//   e2e_other_program.exe [--caption=TEXT] [--hold-f8] [--hold-file=PATH [--file-as=AS]]
//   (other arguments are ignored)
//
// --file-as says how the file is held, opened if it is there and made if
// not: "viewer" (the default) reads it and lets others only read it, as a
// spreadsheet does that has a file open; "log" writes it and lets others
// read and write it, as a C program's log opened with fopen does.
//
// Its caption is TEXT, or "其他程序 " and its own file name, so that a copy
// started under another name (as the system-information program, as a
// planted explorer.exe) tells which file ran. It shows, for a test to read
// through the UI driver:
//   101  the path of its own program file
//   102  "F8 held" or "F8 refused" after --hold-f8, then "F8 pressed N"
//   103  the caption of the top-level window in front at its own middle,
//        its own while nothing covers it
//   104  "file held" after --hold-file, or "file refused N" with the
//        system's error number
// It lies in the middle of the screen, where the tool's window lies too, so
// that 103 tells which of the two is in front. The close box ends it with
// exit code 0.
#include <windows.h>

#include <cstring>
#include <string>

namespace {

constexpr int kModulePath = 101;
constexpr int kHotKeyState = 102;
constexpr int kInFront = 103;
constexpr int kFileState = 104;
constexpr int kHotKeyF8 = 1;
constexpr UINT_PTR kLookTimer = 1;
constexpr int kWidth = 490, kHeight = 160;
const char* const kClassName = "MubE2EOtherProgram";

int gPresses = 0;

void AddLine(HWND window, int id, int y, const std::string& text) {
    CreateWindowExA(0, "EDIT", text.c_str(), WS_CHILD | WS_VISIBLE | ES_READONLY | ES_AUTOHSCROLL,
                    8, y, 460, 22, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                    GetModuleHandleA(nullptr), nullptr);
}

// What lies in front at the window's middle, shown when it changes.
void LookAtMiddle(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    POINT middle = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    char caption[256] = {};
    GetWindowTextA(GetAncestor(WindowFromPoint(middle), GA_ROOT), caption, sizeof caption);
    char shown[256] = {};
    GetDlgItemTextA(window, kInFront, shown, sizeof shown);
    if (std::strcmp(caption, shown) != 0) SetDlgItemTextA(window, kInFront, caption);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_TIMER:
        LookAtMiddle(window);
        return 0;
    case WM_HOTKEY:
        if (wParam == kHotKeyF8)
            SetDlgItemTextA(window, kHotKeyState,
                            ("F8 pressed " + std::to_string(++gPresses)).c_str());
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    char module[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    const char* fileName = std::strrchr(module, '\\');
    std::string caption = std::string("其他程序 ") + (fileName ? fileName + 1 : module);
    bool holdF8 = false;
    const char* holdFile = nullptr;
    bool asLog = false;
    for (int i = 1; i < __argc; ++i) {
        if (std::strncmp(__argv[i], "--caption=", 10) == 0) caption = __argv[i] + 10;
        if (std::strcmp(__argv[i], "--hold-f8") == 0) holdF8 = true;
        if (std::strncmp(__argv[i], "--hold-file=", 12) == 0) holdFile = __argv[i] + 12;
        if (std::strcmp(__argv[i], "--file-as=log") == 0) asLog = true;
    }

    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, kClassName, caption.c_str(), WS_OVERLAPPEDWINDOW,
                                  (GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2,
                                  (GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2, kWidth, kHeight,
                                  nullptr, nullptr, instance, nullptr);
    AddLine(window, kModulePath, 8, module);
    std::string state;
    if (holdF8) state = RegisterHotKey(window, kHotKeyF8, 0, VK_F8) ? "F8 held" : "F8 refused";
    AddLine(window, kHotKeyState, 36, state);
    AddLine(window, kInFront, 64, "");
    // Held until the program ends; the system closes the handle then.
    std::string fileState;
    if (holdFile) {
        HANDLE file = CreateFileA(holdFile, asLog ? GENERIC_WRITE : GENERIC_READ,
                                  asLog ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        fileState = file != INVALID_HANDLE_VALUE
                        ? "file held"
                        : "file refused " + std::to_string(GetLastError());
    }
    AddLine(window, kFileState, 92, fileState);
    ShowWindow(window, show);
    LookAtMiddle(window);
    SetTimer(window, kLookTimer, 100, nullptr);

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}

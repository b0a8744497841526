// A stand-in target for the UI driver's tests: an ANSI modal dialog in code
// page 936 with the kinds of controls the tool has, message boxes without
// owner titled with the caption, the open-file dialog, a menu, global hot
// keys (F24 and Ctrl+F24, which nothing else takes), and an exit code chosen
// on the command line.
//
//   uidriver_fixture.exe [CAPTION [EXIT_CODE [startbox]]]
//
// With startbox the program shows an error box while its window is still
// hidden, and ends when the box is closed, as a program does that finds
// itself unable to run.
//
// Menu commands 203 and 204 take and give back a known amount of handles,
// threads and memory, for the driver's resources command.
//
// Every action writes what it did into the result edit 115, so that a test
// sees through the driver whether a press arrived.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture_ids.h"

namespace {

std::string gCaption = "驱动测试窗口";
int gExitCode = 0;
int gMenuCount = 0;
bool gStartBox = false;
constexpr int kHotKeyF24 = 1;
constexpr int kHotKeyCtrlF24 = 2;

void SetResult(HWND dlg, const std::string& text) { SetDlgItemTextA(dlg, IDC_RESULT, text.c_str()); }

void Init(HWND dlg) {
    SetWindowTextA(dlg, gCaption.c_str());
    if (gStartBox) {
        MessageBoxA(nullptr, "启动前的提示", gCaption.c_str(), MB_OK | MB_ICONERROR);
        ExitProcess(gExitCode);
    }
    SetDlgItemTextA(dlg, IDC_INPUT, "你好，世界");
    SetDlgItemTextA(dlg, IDC_LOG, "第一行\r\n第二行\t制表\\反斜杠");

    HWND bar = GetDlgItem(dlg, IDC_STATUS);
    int edges[2] = {180, 360};
    SendMessageA(bar, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(edges));
    SendMessageA(bar, SB_SETTEXTA, 0, reinterpret_cast<LPARAM>("Velquor机具有限公司"));
    SendMessageA(bar, SB_SETTEXTA, 1, reinterpret_cast<LPARAM>("   2011年9月16日8时5分"));

    HWND progress = GetDlgItem(dlg, IDC_PROGRESS);
    SendMessageA(progress, PBM_SETRANGE32, 0, 100);
    SendMessageA(progress, PBM_SETPOS, 42, 0);

    static const struct {
        const char* text;
        LPARAM data;
    } kItems[] = {{"4800", 4800}, {"9600", 9600}, {"一万九千二", 19200}};
    HWND baud = GetDlgItem(dlg, IDC_BAUD);
    for (const auto& item : kItems) {
        LRESULT i = SendMessageA(baud, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.text));
        SendMessageA(baud, CB_SETITEMDATA, i, item.data);
    }
    SendMessageA(baud, CB_SETCURSEL, 1, 0);

    RegisterHotKey(dlg, kHotKeyF24, 0, VK_F24);
    RegisterHotKey(dlg, kHotKeyCtrlF24, MOD_CONTROL, VK_F24);
    SetFocus(GetDlgItem(dlg, IDC_INPUT));
}

void Ask(HWND dlg) {
    int answer = MessageBoxA(nullptr, "要继续吗？\n第二行", gCaption.c_str(), MB_YESNO | MB_ICONWARNING);
    SetResult(dlg, answer == IDYES ? "yes" : answer == IDNO ? "no" : "other");
}

void Open(HWND dlg) {
    static char file[98192];
    file[0] = '\0';
    char folder[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, folder, MAX_PATH);
    while (n > 0 && folder[n - 1] != '\\') --n;
    folder[n > 0 ? n - 1 : 0] = '\0';
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = "升级文件(*.mub)\0*.mub\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrInitialDir = folder;
    ofn.lpstrTitle = "打开文件";
    SetResult(dlg, GetOpenFileNameA(&ofn) ? file : "cancel");
}

// What IDM_HOLD takes: events, threads that wait on the first of them, and
// committed memory with every page touched (so that it is in the working
// set as well).
constexpr int kHeldEvents = 8;
constexpr int kHeldThreads = 2;
constexpr SIZE_T kHeldBytes = 4 << 20;
HANDLE gEvents[kHeldEvents];
HANDLE gThreads[kHeldThreads];
void* gMemory = nullptr;

DWORD WINAPI WaitForRelease(LPVOID) {
    WaitForSingleObject(gEvents[0], INFINITE);
    return 0;
}

void Hold(HWND dlg) {
    if (gMemory) return SetResult(dlg, "held already");
    for (HANDLE& e : gEvents) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (HANDLE& t : gThreads) t = CreateThread(nullptr, 0, WaitForRelease, nullptr, 0, nullptr);
    gMemory = VirtualAlloc(nullptr, kHeldBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    for (SIZE_T i = 0; gMemory && i < kHeldBytes; i += 4096) static_cast<char*>(gMemory)[i] = 1;
    SetResult(dlg, "held");
}

void Release(HWND dlg) {
    if (!gMemory) return SetResult(dlg, "nothing held");
    SetEvent(gEvents[0]);
    WaitForMultipleObjects(kHeldThreads, gThreads, TRUE, INFINITE);
    for (HANDLE t : gThreads) CloseHandle(t);
    for (HANDLE e : gEvents) CloseHandle(e);
    VirtualFree(gMemory, 0, MEM_RELEASE);
    gMemory = nullptr;
    SetResult(dlg, "released");
}

void Toggle(HWND dlg) {
    HWND disabled = GetDlgItem(dlg, IDC_DISABLED);
    HWND hidden = GetDlgItem(dlg, IDC_HIDDEN);
    EnableWindow(disabled, !IsWindowEnabled(disabled));
    ShowWindow(hidden, IsWindowVisible(hidden) ? SW_HIDE : SW_SHOW);
    SetResult(dlg, "toggled");
}

void Command(HWND dlg, int id) {
    switch (id) {
        case IDC_ASK: Ask(dlg); break;
        case IDC_ERROR:
            MessageBoxA(nullptr, "出错了", gCaption.c_str(), MB_OK | MB_ICONERROR);
            SetResult(dlg, "ok");
            break;
        case IDC_OPEN: Open(dlg); break;
        case IDC_DISABLED: SetResult(dlg, "pressed 106"); break;
        case IDC_HIDDEN: SetResult(dlg, "pressed 107"); break;
        case IDC_TOGGLE: Toggle(dlg); break;
        case IDC_MOVE_FOCUS:
            SetFocus(GetDlgItem(dlg, IDC_BAUD));
            SetResult(dlg, "focus");
            break;
        case IDM_COUNT: SetResult(dlg, "menu " + std::to_string(++gMenuCount)); break;
        case IDM_HOLD: Hold(dlg); break;
        case IDM_RELEASE: Release(dlg); break;
        case IDC_EXIT:
        case IDM_EXIT:
        case IDCANCEL: EndDialog(dlg, gExitCode); break;
    }
}

INT_PTR CALLBACK DialogProc(HWND dlg, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG: Init(dlg); return FALSE;
        case WM_COMMAND: Command(dlg, LOWORD(wparam)); return TRUE;
        case WM_HOTKEY:
            SetResult(dlg, wparam == kHotKeyF24 ? "hotkey F24" : "hotkey Ctrl+F24");
            return TRUE;
        case WM_CLOSE: EndDialog(dlg, gExitCode); return TRUE;
    }
    return FALSE;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    if (__argc > 1) gCaption = __argv[1];
    if (__argc > 2) gExitCode = std::atoi(__argv[2]);
    gStartBox = __argc > 3 && std::string(__argv[3]) == "startbox";
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    INT_PTR code = DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_FIXTURE), nullptr, DialogProc, 0);
    return static_cast<int>(code);
}

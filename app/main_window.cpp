#include "app/main_window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <vector>

#include "app/commands.h"
#include "app/input_time.h"
#include "app/shell_win.h"
#include "base/resource_ids.h"
#include "base/system_win.h"
#include "base/text.h"

namespace mub {
namespace {

const char* const kUsbLibraryMissing =
    "无法启动此程序，因为该计算机中丢失BridgeMini.dll文件！请重新安装该程序。";

VOID CALLBACK ClockTick(HWND, UINT, UINT_PTR, DWORD) { UpdateClock(); }
VOID CALLBACK ReplyTick(HWND, UINT, UINT_PTR id, DWORD) {
    if (TheProgram().replyTimer.ticked(id)) TheProgram().replyTimedOut = true;
}

void FillBaudList() {
    HWND combo = Control(IDC_BAUD);
    for (const BaudItem& item : BAUD_ITEMS) {
        LRESULT index = SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.text));
        SendMessageA(combo, CB_SETITEMDATA, index, item.rate);
    }
    // Give the box the height of its closed state times the number of items,
    // so that the dropped list has room for all of them.
    RECT r;
    GetWindowRect(combo, &r);
    MapWindowPoints(HWND_DESKTOP, TheProgram().mainWindow, reinterpret_cast<POINT*>(&r), 2);
    int height = (r.bottom - r.top) * BAUD_ITEM_COUNT;
    SetWindowPos(combo, nullptr, r.left, r.top, r.right - r.left, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

std::string FirstRunBaudText() {
    char text[32] = {};
    SendMessageA(Control(IDC_BAUD), CB_GETLBTEXT, FIRST_RUN_BAUD_ITEM, reinterpret_cast<LPARAM>(text));
    return text;
}

void OnCommand(int id) {
    switch (id) {
    case IDC_OPEN:
    case IDM_OPEN:
        OpenPackageCommand();
        break;
    case IDC_UPGRADE:
        UpgradeCommand();
        break;
    case IDC_DETECT:
        DetectModelCommand();
        break;
    case IDC_CLEAR_COUNT:
        ClearCount();
        break;
    case IDM_EXIT:
        RequestClose();
        break;
    case IDM_HELP:
        ShowHelp();
        break;
    case IDM_DOWNLOAD:
        OpenMakerSite();
        break;
    case IDM_ABOUT:
        ShowAbout();
        break;
    default:
        // IDM_LANGUAGE has no effect; IDOK and IDCANCEL (Enter and Esc) must
        // not end the dialog.
        break;
    }
}

// The percentage label lies above the progress bar, which clips its
// siblings and so leaves the label's part of it unpainted: before the label
// draws its text (transparent, on no brush of its own), the bar paints that
// part into the label's device context, so that the bar shows through and
// the old text is gone.
void PaintBarUnder(HDC dc, HWND label) {
    HWND bar = Control(IDC_PROGRESS);
    if (!IsWindowVisible(bar)) return;
    // The bar's client origin in the label's client coordinates.
    POINT origin{0, 0};
    MapWindowPoints(bar, label, &origin, 1);
    const int saved = SaveDC(dc);
    OffsetViewportOrgEx(dc, origin.x, origin.y, nullptr);
    SendMessageA(bar, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
    RestoreDC(dc, saved);
}

INT_PTR ColorFor(HDC dc, HWND control) {
    switch (GetDlgCtrlID(control)) {
    case IDC_MESSAGE_LOG:
    case IDC_COUNT:
    case IDC_BAUD:
        SetBkColor(dc, RGB(255, 255, 255));
        return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    case IDC_PERCENT:
        PaintBarUnder(dc, control);
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
    default:
        return 0;
    }
}

INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        InitMainWindow(window);
        return TRUE;
    case WM_COMMAND:
        // Buttons send BN_CLICKED (0), menu commands 0 too; nothing else
        // runs a command, nor anything once the close has begun.
        if (HIWORD(wParam) == BN_CLICKED && !TheProgram().closing) {
            InputMadeAt ownTime;
            OnCommand(LOWORD(wParam));
        }
        return TRUE;
    case WM_TOGGLE_UPGRADE:
        if (!TheProgram().closing) UpgradeCommandMadeAt(static_cast<uint32_t>(lParam));
        return TRUE;
    case WM_SHOW_PROGRESS:
        ShowPendingProgress();
        return TRUE;
    case WM_CLOSE:
        SaveAndExit();
        return TRUE;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        return ColorFor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    case WM_CTLCOLORLISTBOX:
        SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
        return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    default:
        return FALSE;
    }
}

}  // namespace

Program& TheProgram() {
    static Program program;
    return program;
}

HWND Control(int id) { return GetDlgItem(TheProgram().mainWindow, id); }

void SetDefaultGuiFont(HWND window) {
    SendMessageA(window, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                 TRUE);
}

bool OpenFileDialog::show(HWND owner, std::string* path) {
    // The filter is written as "text|pattern"; the dialog wants the two
    // parts separated and ended by NULs.
    std::string filterPairs = filter;
    for (char& c : filterPairs)
        if (c == '|') c = '\0';
    filterPairs.append(2, '\0');
    static std::vector<char> fileName(98192);
    fileName[0] = '\0';
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filterPairs.c_str();
    ofn.nFilterIndex = 0;
    ofn.lpstrFile = fileName.data();
    ofn.nMaxFile = static_cast<DWORD>(fileName.size());
    // A folder longer than a path may be is never handed over: the dialog
    // overruns on one, and starts where it would without any instead.
    bool usable = !initialFolder.empty() && initialFolder.size() < MAX_PATH;
    ofn.lpstrInitialDir = usable ? initialFolder.c_str() : nullptr;
    ofn.lpstrTitle = title.c_str();
    // Choosing a package never moves the program's current folder.
    ofn.Flags = OFN_NOCHANGEDIR;
    if (!GetOpenFileNameA(&ofn)) return false;
    *path = fileName.data();
    return true;
}

std::string SelectedBaudText() {
    HWND combo = Control(IDC_BAUD);
    LRESULT index = SendMessageA(combo, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR) return std::string();
    LRESULT length = SendMessageA(combo, CB_GETLBTEXTLEN, index, 0);
    if (length == CB_ERR) return std::string();
    std::string text(static_cast<size_t>(length) + 1, '\0');
    SendMessageA(combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(&text[0]));
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string EnsureSingleInstance(HWND window, const std::string& caption) {
    // The instance name
    std::string name = Trim(caption);
    // A mutex of that name, owned by this copy
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
    // First copy: mark the window so that a later copy can find it; the
    // mutex stays open for the life of the process
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        SetPropA(window, name.c_str(), reinterpret_cast<HANDLE>(1));
        return name;
    }
    // Another copy runs: bring its window forward
    for (HWND w = GetWindow(GetDesktopWindow(), GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT)) {
        if (GetPropA(w, name.c_str()) == reinterpret_cast<HANDLE>(1)) {
            if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
            SetForegroundWindow(w);
            break;
        }
    }
    // This copy ends without ever showing its window
    if (mutex) CloseHandle(mutex);
    ExitProcess(0);
}

void ShowCount(const std::string& countText) {
    SetWindowTextA(Control(IDC_COUNT), CountTextToShow(countText).c_str());
}

void UpdateClock() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::string text = ClockText(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute);
    SendMessageA(Control(IDC_STATUS_BAR), SB_SETTEXTA, 1, reinterpret_cast<LPARAM>(text.c_str()));
    TheProgram().clockTimer.restart(1000);
}

void ShowPendingProgress() {
    Program& p = TheProgram();
    int position = p.progressToShow.exchange(NO_PROGRESS_TO_SHOW);
    if (position != NO_PROGRESS_TO_SHOW)
        SendMessageA(Control(IDC_PROGRESS), PBM_SETPOS, position, 0);
    // The label after the bar: it paints the bar's part under it, which the
    // bar leaves to it, as it draws its text.
    if (p.percentToShow) {
        p.percentToShow = false;
        SetWindowTextA(Control(IDC_PERCENT), p.percentAsked.c_str());
    } else if (position != NO_PROGRESS_TO_SHOW) {
        InvalidateRect(Control(IDC_PERCENT), nullptr, FALSE);
    }
}

void StartClock() { TheProgram().clockTimer.start(1, ClockTick); }

void InitMainWindow(HWND window) {
    Program& p = TheProgram();
    HINSTANCE instance = GetModuleHandleA(nullptr);
    // The caption
    std::string caption = kMainCaption;
    // The small icon
    HICON icon = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), 0));
    SendMessageA(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    // Only one copy runs
    caption = EnsureSingleInstance(window, caption);
    // The caption as the instance name has it.
    SetWindowTextA(window, caption.c_str());
    // The window for the program; no package loaded yet
    p.mainWindow = window;
    for (int id : {IDC_STATUS_BAR, IDC_PERCENT, IDC_PROGRESS, IDC_BAUD, IDC_MESSAGE_LOG, IDC_COUNT,
                   IDC_OPEN, IDC_DETECT, IDC_CLEAR_COUNT, IDC_UPGRADE})
        SetDefaultGuiFont(Control(id));
    // Status bar: company name and, in part 1, the clock
    int parts[2] = {STATUS_PART_WIDTH, 2 * STATUS_PART_WIDTH};
    SendMessageA(Control(IDC_STATUS_BAR), SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
    SendMessageA(Control(IDC_STATUS_BAR), SB_SETTEXTA, 0, reinterpret_cast<LPARAM>(COMPANY_NAME));
    // The clock at once and then every second. The reply timer gets its
    // tick routine but no interval yet: every wait for the machine restarts
    // it with its own before it looks at the flag, and until the first one
    // a timer at the shortest interval would only wake the idle window a
    // hundred times a second.
    StartClock();
    p.replyTimer.bind(ReplyTick);
    // Percentage label over the progress bar, hidden
    SetWindowTextA(Control(IDC_PERCENT), "100%");
    ShowWindow(Control(IDC_PERCENT), SW_HIDE);
    // Progress bar 0 to 100, hidden
    SendMessageA(Control(IDC_PROGRESS), PBM_SETRANGE32, 0, 100);
    ShowWindow(Control(IDC_PROGRESS), SW_HIDE);
    // The baud-rate list
    FillBaudList();
    // First-run values
    p.config.iniPath = ProgramFile(CONFIG_FILE_NAME);
    p.profile.setPath(p.config.iniPath);
    EnsureConfigDefaults(p.profile, FirstRunBaudText());
    // The link mode
    p.linkMode = LinkModeFor(p.profile.read(SECTION_PORT, KEY_PORT, DEFAULT_PORT));
    // The stored baud rate selects the first item that begins with it
    std::string baud = p.profile.read(SECTION_PORT, KEY_BAUD_RATE, DEFAULT_BAUD_RATE);
    SendMessageA(Control(IDC_BAUD), CB_SELECTSTRING, static_cast<WPARAM>(-1),
                 reinterpret_cast<LPARAM>(baud.c_str()));
    // The configured port name
    p.config.port = p.profile.read(SECTION_PORT, KEY_PORT, DEFAULT_PORT);
    // The count
    ShowCount(p.profile.read(SECTION_IMPORT_HISTORY, KEY_COUNT, DEFAULT_COUNT));
    // No upgrade until a package is loaded
    EnableWindow(Control(IDC_UPGRADE), FALSE);
    // The bridge library must lie beside the program in USB mode
    if (p.linkMode == LinkMode::USB && !BridgeLibraryPresent()) {
        MessageBoxA(nullptr, kUsbLibraryMissing, caption.c_str(), MB_OK | MB_ICONERROR);
        ExitProcess(0);
    }
    // The open dialog's initial folder: a missing value means the program's
    // directory, as an empty one does.
    p.openFileDialog.initialFolder =
        InitialFolderFor(p.profile.read(SECTION_HISTORY, KEY_FILE_PATH), ProgramDirectory());
    // The global hot key
    RegisterHotKeys();
    // The bridge record
    p.bridgeConfig = PROGRAM_BRIDGE_CONFIG;
}

void RunMainWindow(HINSTANCE instance) {
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, MainDialogProc, 0);
}

}  // namespace mub

#include "app/commands.h"

#include <mmsystem.h>

#include "app/main_window.h"
#include "base/resource_ids.h"
#include "base/system_win.h"
#include "app/hot_keys.h"
#include "app/input_time.h"
#include "app/records.h"
#include "app/shell_win.h"
#include "app/window_seat.h"
#include "link/bridge_channel.h"
#include "link/line_channel.h"
#include "link/link.h"
#include "link/run_control.h"

namespace mub {
namespace {

const char* const kHelpTitle = "Corlisk帮助";
const char* const kHelpText =
    "第一步：选择波特率。\r\n\r\n第二步：打开升级文件。\r\n\r\n第三步：点击升级按钮。\r\n\r\n"
    "第四步：用USB连接线将机器和电脑连接，打开机器电源，升级将自动完成。";
const char* const kErrorTitle = "错误";
const char* const kFileNotFound = "错误 - 文件找不到...";
const char* const kRegistryKeyNotFound = "错误 - 注册表项找不到...";

// A string value (REG_SZ or REG_EXPAND_SZ) under HKEY_LOCAL_MACHINE; a
// missing key or value, or one of another type, reads as empty.
std::string RegistryText(const char* keyName, const char* valueName) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    DWORD type = 0, size = 0;
    std::string value;
    if (RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        value.resize(size);
        if (RegQueryValueExA(key, valueName, nullptr, &type,
                             reinterpret_cast<BYTE*>(&value[0]), &size) != ERROR_SUCCESS)
            value.clear();
        value.resize(value.empty() ? 0 : strnlen(value.data(), size));
    }
    RegCloseKey(key);
    return value;
}

// Starts a program shown normally, without waiting for it. applicationName
// may be null (the command line then names the program).
void StartProgram(const char* applicationName, std::string commandLine) {
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION pi = {};
    commandLine.push_back('\0');
    if (CreateProcessA(applicationName, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

void ShowSystemInfo() {
    // The program's own entry
    std::string path = RegistryText("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO", "PATH");
    if (path.empty()) {
        // The shared tools folder
        std::string folder = RegistryText("SOFTWARE\\Microsoft\\Shared Tools Location", "MSINFO");
        std::string candidate = folder + "\\MSINFO32.EXE";
        // Without a folder there is nothing to look in: "\MSINFO32.EXE" would
        // be the root of the current drive, where anybody may put a file.
        DWORD attributes =
            folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(candidate.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            MessageBoxA(nullptr, kFileNotFound, kErrorTitle, MB_OK | MB_ICONERROR);
            if (folder.empty())
                MessageBoxA(nullptr, kRegistryKeyNotFound, kErrorTitle, MB_OK | MB_ICONERROR);
            return;
        }
        path = candidate;
    }
    // The path names the program itself, spaces and all
    StartProgram(path.c_str(), "\"" + path + "\"");
}

INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        // The title line shows the main window's caption of this moment.
        SetWindowTextA(GetDlgItem(dialog, IDC_ABOUT_TITLE),
                       WindowText(TheProgram().mainWindow).c_str());
        for (int id : {IDC_ABOUT_TITLE, IDC_ABOUT_OK, IDC_ABOUT_SYSINFO})
            SetDefaultGuiFont(GetDlgItem(dialog, id));
        return TRUE;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_ABOUT_OK)
            SendMessageA(dialog, WM_CLOSE, 0, 0);
        else if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_ABOUT_SYSINFO)
            ShowSystemInfo();
        else if (LOWORD(wParam) == IDCANCEL)
            EndDialog(dialog, IDCANCEL);
        return TRUE;
    case WM_CLOSE:
        EndDialog(dialog, IDOK);
        return TRUE;
    default:
        return FALSE;
    }
}

// The program's one link, made on first use: by then the window exists and
// the link mode is fixed. The mode picks the transport here and nowhere
// else: the bridge library, or the scan of the COM ports.
WinShell& ProgramShell() {
    static WinShell shell(TheProgram().mainWindow);
    return shell;
}

Link& ProgramLink() {
    Program& p = TheProgram();
    WinShell& shell = ProgramShell();
    static BridgeChannel bridge(p.bridgeCalls, p.bridgeConfig);
    static WindowSeat seat(shell);
    static LineChannel ports(p.serialCalls, shell, p.run);
    const bool usb = p.linkMode == LinkMode::USB;
    static Link link{seat,
                     shell,
                     usb ? static_cast<Channel&>(bridge) : ports,
                     usb ? Reach::BRIDGE : Reach::SCAN_PORTS,
                     p.run,
                     p.config.port,
                     p.deployment.deviceTag,
                     p.package.loaded,
                     p.package.image};
    return link;
}

// Where the system does not grant the high-resolution timer, a 1 ms wait
// lasts a whole timer tick of 15.6 ms, and so would every poll of the link:
// a run raises the timer resolution for as long as it lasts.
class FineTimerResolution {
public:
    FineTimerResolution() : raised_(timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~FineTimerResolution() {
        if (raised_) timeEndPeriod(1);
    }
    FineTimerResolution(const FineTimerResolution&) = delete;
    FineTimerResolution& operator=(const FineTimerResolution&) = delete;

private:
    bool raised_;
};

}  // namespace

void OpenPackageCommand() {
    Program& p = TheProgram();
    WinShell shell(p.mainWindow);
    if (LoadFirmwarePackage(shell, p.deployment.packageKey, p.package, p.run.OperationActive))
        RememberPackagePath(p.profile, p.package.filePath);
}

namespace {

// A close that waited for the run closes now that it is over.
void CloseIfItWaited() {
    Program& p = TheProgram();
    if (p.closeWaits && !CloseMustWait(p.run)) SaveAndExit();
}

}  // namespace

// Every upgrade's record, made on first use beside the link.
WindowRecords& ProgramRecords() {
    static WindowRecords records(ProgramShell(), TheProgram());
    return records;
}

void UpgradeCommand() {
    {
        FineTimerResolution fine;
        Link& link = ProgramLink();
        link.report.observer = &ProgramRecords();
        ToggleUpgrade(link);
    }
    CloseIfItWaited();
}

void RequestUpgradeToggle(uint32_t madeAtTick) {
    PostMessageA(TheProgram().mainWindow, WM_TOGGLE_UPGRADE, 0, static_cast<LPARAM>(madeAtTick));
}

void UpgradeCommandMadeAt(uint32_t madeAtTick) {
    InputMadeAt made(madeAtTick);
    UpgradeCommand();
}

void DetectModelCommand() {
    FineTimerResolution fine;
    // A model detection keeps no record; a press while an upgrade runs
    // leaves the upgrade's record to come.
    Link& link = ProgramLink();
    if (!TheProgram().run.OperationActive) link.report.observer = nullptr;
    DetectModel(link);
}

void OnUpgradeHotKey(int32_t, uint32_t pressedAtTick) {
    // The press was made at its message's time, which this thread may come
    // to run well after; bringing the window forward may have to wait until
    // the window's thread is free (a beep holds it). A press made in the
    // last moments of a run is that run's, however late it is served.
    Program& p = TheProgram();
    if (!p.package.loaded) return;
    WinShell(p.mainWindow).bringToFront();
    RequestUpgradeToggle(pressedAtTick);
}

void RegisterHotKeys() { RegisterGlobalHotKey(OnUpgradeHotKey, VK_F8_KEY, 0); }

void ClearCount() { SetWindowTextA(Control(IDC_COUNT), "0"); }

void RequestClose() { SendMessageA(TheProgram().mainWindow, WM_CLOSE, 0, 0); }

void ShowHelp() { MessageBoxA(nullptr, kHelpText, kHelpTitle, MB_OK); }

void OpenMakerSite() {
    // The shell by its full path in the Windows folder: by bare name the
    // search would try the program's folder and the current one first. The
    // address is a deployment setting, handed to the shell as it stands.
    char windows[MAX_PATH] = {};
    UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    if (n == 0 || n >= sizeof windows) return;
    std::string shell = std::string(windows) + "\\explorer.exe";
    StartProgram(shell.c_str(), "explorer.exe " + TheProgram().deployment.makerSiteAddress);
}

void ShowAbout() {
    DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_ABOUT),
                    TheProgram().mainWindow, AboutDialogProc, 0);
}

void SaveAndExit() {
    Program& p = TheProgram();
    // The end of image has gone out: the machine completes, and the count
    // that is saved must count it. The run finishes its completion first
    // (it is inside one of its waits now); its command closes the window
    // when it returns.
    if (CloseMustWait(p.run)) {
        p.closeWaits = true;
        return;
    }
    // Once: a box of the close serves messages, a second close among them.
    if (p.closing) return;
    p.closing = true;
    // The upgrade that the close stops, and every row still kept, go to
    // records.csv before the program ends.
    WindowRecords& records = ProgramRecords();
    records.windowClosing(ProgramLink());
    // What changed goes to cfg.ini
    SettingsSnapshot s;
    s.baudRate = SelectedBaudText();
    s.filePath = WindowText(Control(IDC_PACKAGE_PATH));
    s.count = WindowText(Control(IDC_COUNT));
    s.port = p.config.port;
    SaveSettings(p.profile, s);
    // The bridge or the serial port (nothing to do when none is open),
    // after the call that a run may still have under way
    EndLink(ProgramLink());
    // Rows that still cannot be written end with the program: the operator
    // is told, once.
    records.tellKeptRowsLost();
    ExitProcess(0);
}

}  // namespace mub

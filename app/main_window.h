// The main window (dialog template 1000) and the program-wide state that
// lives beside it from process start to process end.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "app/transport_worker.h"
#include "app/config.h"
#include "app/timers.h"
#include "serial/serial_line_win.h"
#include "base/deployment.h"
#include "base/profile_win.h"
#include "link/bridge.h"
#include "link/bridge_win.h"
#include "link/link_texts.h"
#include "link/run_state.h"
#include "package/firmware_package.h"
#include "serial/serial_port.h"

namespace mub {

constexpr const char* COMPANY_NAME = "Velquor机具有限公司";
constexpr int STATUS_PART_WIDTH = 180;  // pixels, both parts
// Posted to the main window by whatever wants the upgrade toggled from
// outside the window thread (the hot key): the window thread, which owns
// the link, runs it as it runs a press of button 1029.
constexpr UINT WM_TOGGLE_UPGRADE = WM_APP + 1;
// Posted by the shell when the progress bar has a new position to show
// (Program::progressToShow).
constexpr UINT WM_SHOW_PROGRESS = WM_APP + 2;
constexpr int NO_PROGRESS_TO_SHOW = -1;

// The open-file dialog, set up once by InitMainWindow.
struct OpenFileDialog {
    std::string title = "打开文件";
    std::string filter = "升级文件(*.mub)|*.mub";
    std::string initialFolder;
    // Shows the dialog; false when the operator cancels.
    bool show(HWND owner, std::string* path);
};

struct Program {
    HWND mainWindow = nullptr;
    AppConfig config;
    LinkMode linkMode = LinkMode::COM;
    BridgeConfig bridgeConfig{};
    Deployment deployment;
    WinProfile profile;
    OpenFileDialog openFileDialog;
    ThreadTimer clockTimer;
    ReplyTimer replyTimer;
    std::atomic<bool> replyTimedOut{false};
    // The position the run last gave the progress bar, until the window's
    // message loop shows it; NO_PROGRESS_TO_SHOW when the bar shows it.
    std::atomic<int> progressToShow{NO_PROGRESS_TO_SHOW};
    // The position last given to the bar, shown or on its way: the same
    // again asks the window for nothing.
    std::atomic<int> progressAsked{NO_PROGRESS_TO_SHOW};
    // The text last given to the percentage label, and whether the message
    // loop is still to show it with the bar's position: a label's new text
    // draws it at once, the bar's part under it too. The window thread's
    // alone.
    std::string percentAsked;
    bool percentToShow = false;
    FirmwarePackage package;
    // The window was closed while a run's completion was still to come: it
    // closes once that run is over.
    bool closeWaits = false;
    // The close has begun: what it may still show (a box) runs no command.
    bool closing = false;
    // OperationActive: from the start of an upgrade or a model detection to
    // the end of its clean-up; the open command waits for it.
    RunState run;
    LibraryBridge bridge;
    SerialPort serialPort;
    SerialPortLine serialLine{serialPort};
    // Every call into the bridge library and the serial line goes through
    // these, on the transport worker's thread; never freed, since the
    // worker may be inside a call when the process ends.
    TransportWorker& transportWorker = *new TransportWorker;
    BridgeWorker& bridgeCalls = *new BridgeWorker(transportWorker, bridge);
    SerialLineWorker& serialCalls = *new SerialLineWorker(transportWorker, serialLine);
};

Program& TheProgram();

// The control of the main window with the given number.
HWND Control(int id);
// The stock GUI font, which dialog controls do not get by themselves.
void SetDefaultGuiFont(HWND window);

// Runs MainWindow as a modal dialog without owner; returns only if the
// dialog ever ends.
void RunMainWindow(HINSTANCE instance);

void InitMainWindow(HWND window);
// Returns the trimmed caption when no other copy runs; otherwise brings the
// other copy forward and ends this process with exit code 0.
std::string EnsureSingleInstance(HWND window, const std::string& caption);
void ShowCount(const std::string& countText);
void UpdateClock();
// The progress bar at the position last given to it, and the percentage
// label with the text last given to it (WM_SHOW_PROGRESS).
void ShowPendingProgress();
// ClockTimer's first tick at once, then every second; no effect while it
// runs.
void StartClock();

// The text of the selected item of combo box 1024, empty when none.
std::string SelectedBaudText();

}  // namespace mub

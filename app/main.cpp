// Process start of the firmware upgrade tool.
#include <windows.h>
#include <commctrl.h>

#include "base/deployment.h"
#include "app/main_window.h"
#include "base/system_win.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    using namespace mub;
    // The program-wide objects (TheProgram) and the deployment settings
    TheProgram().deployment = LoadDeployment(ProgramFile(DEPLOYMENT_FILE_NAME));
    // The common controls, the status-bar and progress-bar classes included
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    // The main window; InitMainWindow runs inside
    RunMainWindow(instance);
    // In use the dialog never returns: SaveAndExit ends the process
    ExitProcess(0);
}

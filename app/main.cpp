// Process start of the firmware upgrade tool.
#include <windows.h>
#include <commctrl.h>

#include "app/deployment.h"
#include "app/main_window.h"
#include "app/win32_util.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    using namespace mub;
    // 1. the program-wide objects (TheProgram) and the deployment settings
    TheProgram().deployment = LoadDeployment(ProgramDirectory() + "\\" + DEPLOYMENT_FILE_NAME);
    // 2. the common controls, the status-bar and progress-bar classes included
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    // 3. the main window; InitMainWindow runs inside
    RunMainWindow(instance);
    // 4. in use the dialog never returns: SaveAndExit ends the process
    ExitProcess(0);
}

// The commands of the main window: what its buttons, menu commands and close
// request run.
#pragma once

#include <windows.h>

#include <cstdint>

namespace mub {

// IDC_OPEN and IDM_OPEN: the package loader.
void OpenPackageCommand();
// IDC_UPGRADE, and WM_TOGGLE_UPGRADE posted to the main window.
void UpgradeCommand();
// Asks the window thread to toggle the upgrade, for a press made at this
// tick count; callable from any thread.
void RequestUpgradeToggle(uint32_t madeAtTick);
// WM_TOGGLE_UPGRADE: the upgrade command for the press the request names.
void UpgradeCommandMadeAt(uint32_t madeAtTick);
// IDC_DETECT.
void DetectModelCommand();

// IDC_CLEAR_COUNT: the count shows "0"; the file is written on close.
void ClearCount();
// IDM_EXIT: the close request, which runs SaveAndExit.
void RequestClose();
// IDM_HELP.
void ShowHelp();
// IDM_DOWNLOAD: the maker's site.
void OpenMakerSite();
// IDM_ABOUT.
void ShowAbout();
// The close request of the main window: saves what changed, ends the link
// and the process (exit code 0). Never refused, nothing asked; during the
// completion of an upgrade whose end of image has gone out it returns, and
// the window closes once that completion is said and counted.
void SaveAndExit();

// The global hot keys of the program: F8 for the upgrade. A key that
// another program holds leaves the program without it.
void RegisterHotKeys();
// F8, on a thread of its own for each press, with the tick count of the
// press: with a package loaded, the main window comes to the front and the
// window thread is asked to toggle the upgrade for a press made then, as
// button 1029 would.
void OnUpgradeHotKey(int32_t id, uint32_t pressedAtTick);

}  // namespace mub

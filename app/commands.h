// The commands of the main window: what its buttons, menu commands and close
// request run.
#pragma once

#include <windows.h>

namespace mub {

// Button 1022 and menu command 10002.
void OpenPackageCommand();
// Button 1029.
void UpgradeCommand();
// Button 1027.
void DetectModelCommand();

// Button 1028: the count shows "0"; the file is written on close.
void ClearCount();
// Menu command 10004: the close request, which runs SaveAndExit.
void RequestClose();
// Menu command 10008.
void ShowHelp();
// Menu command 10009.
void OpenMakerSite();
// Menu command 10011.
void ShowAbout();
// The close request of the main window: saves what changed, ends the link
// and the process (exit code 0). Never refused, nothing asked.
[[noreturn]] void SaveAndExit();

// The global hot keys of the program (F8).
void RegisterHotKeys();

}  // namespace mub

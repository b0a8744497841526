// cfg.ini: the four settings the tool keeps between runs, their defaults,
// the rule by which a file counts as new, and the compare-and-write of the
// close. While the program runs three of them live in controls of the main
// window (baud rate, package path, count); only the port name is held here.
#pragma once

#include <string>

#include "base/profile.h"
#include "link/run_state.h"

namespace mub {

constexpr const char* CONFIG_FILE_NAME = "cfg.ini";
constexpr const char* SECTION_PORT = "Port";
constexpr const char* SECTION_HISTORY = "History";
constexpr const char* SECTION_IMPORT_HISTORY = "ImportHistory";
constexpr const char* KEY_PORT = "Port";
constexpr const char* KEY_BAUD_RATE = "BaudRate";
constexpr const char* KEY_FILE_PATH = "FilePath";
constexpr const char* KEY_COUNT = "Count";
constexpr const char* DEFAULT_PORT = "COM1";
constexpr const char* DEFAULT_BAUD_RATE = "57600";
constexpr const char* DEFAULT_COUNT = "0";
constexpr const char* PORT_USB = "USB";

struct AppConfig {
    std::string iniPath;  // the program's directory followed by "\cfg.ini"
    std::string port;     // configured port name; written back on close
};

// Exactly "USB" selects the bridge; any other text (usb and Usb included)
// is the name of the first COM port to try.
LinkMode LinkModeFor(const std::string& portSetting);

// Writes the first-run values when the file counts as new: BaudRate empty
// (so also a missing file), or Count empty. All four are written then, in
// file order, replacing a Port or FilePath already there. firstRunBaudRate
// is the text of item 5 of the baud-rate list. Returns whether it wrote.
bool EnsureConfigDefaults(Profile& profile, const std::string& firstRunBaudRate);

// What SaveSettings compares with the file: the controls' texts at the close
// and the port name of AppConfig.
struct SettingsSnapshot {
    std::string baudRate;  // selected item of combo box 1024, empty when none
    std::string filePath;  // edit 1018
    std::string count;     // edit 1026
    std::string port;      // AppConfig::port
};

// Writes, in the order baud rate, path, count, port, each value that differs
// from the file's (read without default); an empty path or baud rate is
// never written.
void SaveSettings(Profile& profile, const SettingsSnapshot& settings);

// After a successful load: the path is written when it differs from the
// stored one and is not empty.
void RememberPackagePath(Profile& profile, const std::string& path);

// What edit 1026 shows for a stored count: "0" when the number the text
// begins with (after spaces and a sign, not limited to 32 bits) exceeds
// 9999999999; the text unchanged otherwise, non-numeric text included.
std::string CountTextToShow(const std::string& text);

// The status-bar clock: year年month月day日hour时minute分 in decimal without
// leading zeros, padded on the left with spaces to 25 bytes.
std::string ClockText(int year, int month, int day, int hour, int minute);

// The initial folder of the open dialog for a stored FilePath: the text
// before its last "\" (empty when it has none); the program's directory
// when the value is empty.
std::string InitialFolderFor(const std::string& storedPath, const std::string& programDirectory);

}  // namespace mub

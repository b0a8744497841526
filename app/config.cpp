#include "app/config.h"

namespace mub {

LinkMode LinkModeFor(const std::string& portSetting) {
    return portSetting == PORT_USB ? LinkMode::USB : LinkMode::COM;
}

bool EnsureConfigDefaults(Profile& profile, const std::string& firstRunBaudRate) {
    bool isNew = profile.read(SECTION_PORT, KEY_BAUD_RATE).empty() ||
                 profile.read(SECTION_IMPORT_HISTORY, KEY_COUNT).empty();
    if (!isNew) return false;
    profile.write(SECTION_PORT, KEY_PORT, DEFAULT_PORT);
    profile.write(SECTION_PORT, KEY_BAUD_RATE, firstRunBaudRate);
    profile.write(SECTION_HISTORY, KEY_FILE_PATH, "");
    profile.write(SECTION_IMPORT_HISTORY, KEY_COUNT, DEFAULT_COUNT);
    return true;
}

void SaveSettings(Profile& profile, const SettingsSnapshot& s) {
    // Baud rate. No item selected (a stored rate that is not in the list)
    // keeps the stored one: an empty value would make the next start take
    // the file for new and reset the port, the path and the count.
    if (!s.baudRate.empty() && s.baudRate != profile.read(SECTION_PORT, KEY_BAUD_RATE))
        profile.write(SECTION_PORT, KEY_BAUD_RATE, s.baudRate);
    // Package path: edit 1018 is empty after a failed load, and the last
    // good path stays stored then
    RememberPackagePath(profile, s.filePath);
    // Count
    if (s.count != profile.read(SECTION_IMPORT_HISTORY, KEY_COUNT))
        profile.write(SECTION_IMPORT_HISTORY, KEY_COUNT, s.count);
    // Port
    if (s.port != profile.read(SECTION_PORT, KEY_PORT))
        profile.write(SECTION_PORT, KEY_PORT, s.port);
}

void RememberPackagePath(Profile& profile, const std::string& path) {
    if (!path.empty() && path != profile.read(SECTION_HISTORY, KEY_FILE_PATH))
        profile.write(SECTION_HISTORY, KEY_FILE_PATH, path);
}

std::string CountTextToShow(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    while (i < text.size() && text[i] == '0') ++i;
    size_t digits = 0;
    while (i + digits < text.size() && text[i + digits] >= '0' && text[i + digits] <= '9')
        ++digits;
    // Compare as decimal text: the number may be far beyond 64 bits.
    const std::string limit = "9999999999";
    bool above = !negative && (digits > limit.size() ||
                               (digits == limit.size() && text.compare(i, digits, limit) > 0));
    return above ? "0" : text;
}

std::string ClockText(int year, int month, int day, int hour, int minute) {
    std::string t = std::to_string(year) + "年" + std::to_string(month) + "月" +
                    std::to_string(day) + "日" + std::to_string(hour) + "时" +
                    std::to_string(minute) + "分";
    const size_t width = 25;
    return t.size() < width ? std::string(width - t.size(), ' ') + t : t;
}

std::string InitialFolderFor(const std::string& storedPath, const std::string& programDirectory) {
    if (storedPath.empty()) return programDirectory;
    // A trail byte of a double-byte character can equal "\": only a byte
    // that does not end such a character separates.
    size_t last = std::string::npos;
    for (size_t i = 0; i < storedPath.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(storedPath[i]);
        if (c >= 0x81 && c <= 0xFE && i + 1 < storedPath.size()) {
            ++i;
            continue;
        }
        if (c == '\\') last = i;
    }
    return last == std::string::npos ? std::string() : storedPath.substr(0, last);
}

}  // namespace mub

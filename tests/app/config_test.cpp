/*
 * Tests the settings functions against an in-memory profile instead of a real file. A test fills
 * the profile's values, calls the function and then checks both the stored values and the list of
 * writes, so a needless write fails as surely as a wrong one. Describe flattens that list into one
 * string, which makes a single comparison cover content, count and order. The last tests need no
 * profile: they check pure text functions through tables of inputs and results.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include "tests/support/memory_profile.h"

namespace mub {
namespace {

using test::MemoryProfile;

// Joins the entries in list order, each closed by a semicolon; an empty list gives an empty
// string, which is how a test can state that nothing was written.
std::string Describe(const std::vector<MemoryProfile::Value>& values) {
    std::string s;
    for (const auto& v : values) s += "[" + v.section + "]" + v.key + "=" + v.value + ";";
    return s;
}

// A file counts as new when BaudRate or Count is missing or empty. Port and FilePath do not
// matter: the last case has no History entry and is still left alone.
struct DefaultsCase {
    const char* name;
    std::vector<MemoryProfile::Value> file;
    bool isNew;
};

TEST(EnsureConfigDefaults, WritesFirstRunValuesOnlyToANewFile) {
    const std::string firstRun =
        "[Port]Port=COM1;[Port]BaudRate=57600;[History]FilePath=;[ImportHistory]Count=0;";
    const DefaultsCase cases[] = {
        {"no file", {}, true},
        {"only Port=USB", {{"Port", "Port", "USB"}}, true},
        {"BaudRate but no Count", {{"Port", "BaudRate", "9600"}}, true},
        {"Count but no BaudRate", {{"ImportHistory", "Count", "3"}}, true},
        {"empty BaudRate", {{"Port", "BaudRate", ""}, {"ImportHistory", "Count", "3"}}, true},
        {"USB, 115200, 7, no History",
         {{"Port", "Port", "USB"}, {"Port", "BaudRate", "115200"}, {"ImportHistory", "Count", "7"}},
         false},
    };
    for (const auto& c : cases) {
        MemoryProfile p;
        p.values = c.file;
        EXPECT_EQ(EnsureConfigDefaults(p, "57600"), c.isNew) << c.name;
        if (c.isNew) {
            // All four, in file order, replacing what was there.
            EXPECT_EQ(Describe(p.writes), firstRun) << c.name;
            // Matters for the case that starts with Port=USB: the old value must be overwritten,
            // not just joined by the missing ones.
            EXPECT_EQ(p.read("Port", "Port"), "COM1") << c.name;
        } else {
            EXPECT_TRUE(p.writes.empty()) << c.name;
        }
    }
}

TEST(LinkModeFor, OnlyExactUsbSelectsTheBridge) {
    EXPECT_EQ(LinkModeFor("USB"), LinkMode::USB);
    // Case and blanks count, and everything but the exact text, even an empty string, falls back
    // to COM.
    for (const char* s : {"usb", "Usb", "USB ", " USB", "COM1", "", "COM3"})
        EXPECT_EQ(LinkModeFor(s), LinkMode::COM) << s;
}

MemoryProfile FullFile() {
    MemoryProfile p;
    p.values = {{"Port", "Port", "COM1"},
                {"Port", "BaudRate", "57600"},
                {"History", "FilePath", "D:\\fw\\a.mub"},
                {"ImportHistory", "Count", "5"}};
    return p;
}

TEST(SaveSettings, UnchangedCloseWritesNothing) {
    MemoryProfile p = FullFile();
    // The fields are positional: baud rate, package path, count, port, the same order in which
    // differences are written.
    SaveSettings(p, {"57600", "D:\\fw\\a.mub", "5", "COM1"});
    EXPECT_TRUE(p.writes.empty());
}

TEST(SaveSettings, WritesWhatDiffersInOrder) {
    MemoryProfile p = FullFile();
    SaveSettings(p, {"115200", "D:\\fw\\b.mub", "0", "COM3"});
    EXPECT_EQ(Describe(p.writes),
              "[Port]BaudRate=115200;[History]FilePath=D:\\fw\\b.mub;[ImportHistory]Count=0;"
              "[Port]Port=COM3;");
}

TEST(SaveSettings, EmptyPathAndNoSelectedBaudKeepWhatIsStored) {
    // A stored rate that is in no item of the list leaves the box without a
    // selection; the close must not turn the file into a new one.
    MemoryProfile p = FullFile();
    p.write("Port", "BaudRate", "56000");
    // The setup write above is logged too, so the log is emptied to leave only what SaveSettings
    // does.
    p.writes.clear();
    SaveSettings(p, {"", "", "5", "COM1"});
    EXPECT_EQ(Describe(p.writes), "");
    EXPECT_EQ(p.read("Port", "BaudRate"), "56000");
    EXPECT_EQ(p.read("History", "FilePath"), "D:\\fw\\a.mub");
    // An empty BaudRate would make the file count as new, and the defaults would then replace the
    // port, path and count as well.
    EXPECT_FALSE(EnsureConfigDefaults(p, "57600"));
}

TEST(SaveSettings, LetterCaseCounts) {
    MemoryProfile p = FullFile();
    SaveSettings(p, {"57600", "d:\\fw\\a.mub", "5", "com1"});
    EXPECT_EQ(Describe(p.writes), "[History]FilePath=d:\\fw\\a.mub;[Port]Port=com1;");
}

TEST(RememberPackagePath, SamePathWritesNothing) {
    MemoryProfile p = FullFile();
    RememberPackagePath(p, "D:\\fw\\a.mub");
    RememberPackagePath(p, "");
    EXPECT_TRUE(p.writes.empty());
    RememberPackagePath(p, "E:\\x.mub");
    EXPECT_EQ(Describe(p.writes), "[History]FilePath=E:\\x.mub;");
}

// The limit applies to the value, not the length: 0009999999999 has 13 characters but equals
// 9999999999 and stays, while 10000000000 is one above and becomes 0. Leading blanks, a plus sign
// and trailing letters do not hide a large number; negative numbers and text without digits pass
// unchanged.
TEST(CountTextToShow, OnlyNumbersAboveTenDigitsOfNinesBecomeZero) {
    const std::pair<const char*, const char*> cases[] = {
        {"12345678901", "0"},
        {"10000000000", "0"},
        {"9999999999", "9999999999"},
        {"0009999999999", "0009999999999"},
        {"  +12345678901", "0"},
        {"-12345678901", "-12345678901"},
        {"99999999999999999999999999", "0"},
        {"12345678901abc", "0"},
        {"abc", "abc"},
        {"", ""},
        {"0", "0"},
        {"7", "7"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CountTextToShow(in), out) << in;
}

TEST(ClockText, PaddedTo25BytesWithHourAndMinuteAlwaysShown) {
    const struct {
        int y, mo, d, h, mi;
        const char* text;
    } cases[] = {
        {2011, 9, 16, 8, 5, "2011年9月16日8时5分"},
        {2026, 1, 1, 0, 0, "2026年1月1日0时0分"},
        {2026, 12, 31, 12, 0, "2026年12月31日12时0分"},
        {2026, 12, 31, 23, 59, "2026年12月31日23时59分"},
    };
    for (const auto& c : cases) {
        std::string t = ClockText(c.y, c.mo, c.d, c.h, c.mi);
        EXPECT_EQ(t.size(), 25u) << c.text;
        EXPECT_EQ(t.substr(t.find_first_not_of(' ')), c.text);
        // The longest text has 12 digits and 5 characters of two bytes each, 22 bytes in all, so
        // at least 3 of the 25 are leading blanks. This holds only with a two-byte encoding of the
        // literals.
        EXPECT_GE(t.find_first_not_of(' '), 3u);
    }
}

TEST(InitialFolderFor, TextBeforeTheLastBackslash) {
    const std::string dir = "C:\\tool";
    EXPECT_EQ(InitialFolderFor("D:\\fw\\a.mub", dir), "D:\\fw");
    EXPECT_EQ(InitialFolderFor("D:\\a.mub", dir), "D:");
    EXPECT_EQ(InitialFolderFor("", dir), dir);
    // Only an empty path falls back to the given folder; a bare file name yields an empty one.
    EXPECT_EQ(InitialFolderFor("a.mub", dir), "");
    // 0x5C as the trail byte of a double-byte character is no separator.
    EXPECT_EQ(InitialFolderFor("D:\\\x81\x5c.mub", dir), "D:");
    EXPECT_EQ(InitialFolderFor("D:\\\x81\x5c\\a.mub", dir), "D:\\\x81\x5c");
}

}  // namespace
}  // namespace mub

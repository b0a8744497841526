// LoadFirmwarePackage against an in-memory window: the order of what the
// operator sees, the record, and what the open command gets back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/resource_ids.h"
#include "package/firmware_package.h"
#include "package/package_texts.h"
#include "tests/package/test_packages.h"
#include "tests/support/fake_shell.h"

namespace mub {
namespace {

const std::string kCaption = "Velquor点钞机升级工具v1.0";
const std::string kPath = "D:\\固件\\vq2000.mub";

class LoaderTest : public ::testing::Test {
protected:
    LoaderTest() {
        shell.chosenPath = kPath;
        shell.logDelays = true;
    }

    test::FakeShell shell;
    FirmwarePackage package;
    std::atomic<bool> operationActive{false};
    std::string key = test::kTestKey;
    bool accepted = false;

    void Load() { accepted = LoadFirmwarePackage(shell, key, package, operationActive); }

    // A package loaded before, and the machine identity of a connection.
    void LoadEarlierPackage() {
        PackageContents earlier;
        earlier.model = "OLD";
        earlier.hardwareVersion = "H0";
        earlier.softwareVersion = "S0";
        earlier.image = "\x01\x02";
        shell.files["C:\\old.mub"] = BuildPackageFile(earlier, key);
        shell.chosenPath = "C:\\old.mub";
        Load();
        ASSERT_TRUE(package.loaded);
        shell.texts[IDC_MACHINE_MODEL] = "MACHINE";
        shell.chosenPath = kPath;
        shell.log.clear();
    }
};

TEST_F(LoaderTest, GoodPackageInOrder) {
    const PackageContents sample = test::SampleContents();
    shell.files[kPath] = BuildPackageFile(sample, key);
    bool loadedDuringRead = true;
    shell.onDelay = [&] { loadedDuringRead = package.loaded; };
    LoadEarlierPackage();

    Load();

    const std::vector<std::string> expected = {
        "choose",
        "enable 1029 off",
        "enable 1027 off",
        std::string("text 1016 ") + kMsgCheckingFile,
        "text 1003 ", "text 1004 ", "text 1006 ",
        "text 1010 ", "text 1011 ", "text 1014 ",
        "text 1018 ",
        "open " + kPath,
        "delay 1000",
        "close " + kPath,
        "text 1018 " + kPath, "caret 1018",
        "text 1003 " + sample.model, "caret 1003",
        "text 1004 " + sample.hardwareVersion, "caret 1004",
        "text 1006 " + sample.softwareVersion, "caret 1006",
        "enable 1029 on",
        "enable 1027 on",
        "focus 1029",
        std::string("text 1016 ") + kMsgReadOk,
        "beep 1000 500",
    };
    EXPECT_EQ(shell.log, expected);
    EXPECT_FALSE(loadedDuringRead);
    EXPECT_TRUE(package.loaded);
    EXPECT_FALSE(package.loading);
    EXPECT_EQ(package.model, sample.model);
    EXPECT_EQ(package.hardwareVersion, sample.hardwareVersion);
    EXPECT_EQ(package.softwareVersion, sample.softwareVersion);
    EXPECT_EQ(package.image, sample.image);
    EXPECT_EQ(package.filePath, kPath);
    EXPECT_TRUE(accepted);
}

TEST_F(LoaderTest, CancelChangesNothing) {
    LoadEarlierPackage();
    shell.choose = false;
    Load();
    EXPECT_EQ(shell.log, std::vector<std::string>{"choose"});
    EXPECT_TRUE(package.loaded);
    EXPECT_EQ(package.model, "OLD");
    EXPECT_EQ(shell.texts[IDC_PACKAGE_MODEL], "OLD");
    EXPECT_EQ(shell.texts[IDC_MACHINE_MODEL], "MACHINE");
    EXPECT_TRUE(shell.enabled[IDC_UPGRADE]);
    EXPECT_FALSE(accepted);
}

// Each failure: the message area, then the box; afterwards no package, both
// run buttons off, the edits empty, nothing for the open command to store,
// and the old record's contents unused but unchanged.
TEST_F(LoaderTest, FailuresReportAndLeaveNoPackage) {
    const struct {
        const char* what;
        bool fileExists;
        std::string file;
        std::string key;
        const char* message;
    } cases[] = {
        {"file missing or locked", false, "", test::kTestKey, kMsgFileCorrupt},
        {"empty file", true, "", test::kTestKey, kMsgFileCorrupt},
        {"another key", true, BuildPackageFile(test::SampleContents(), "another key"),
         test::kTestKey, kMsgFileCorrupt},
        {"no data line", true, test::FileOfBody("id=M\r\nISPVer=H\r\nFirmware=S\r\n"),
         test::kTestKey, kMsgFormatError},
        {"no key", true, BuildPackageFile(test::SampleContents(), test::kTestKey), "",
         kMsgKeyMissing},
        {"no key and no file", false, "", "", kMsgKeyMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        key = test::kTestKey;
        LoadEarlierPackage();
        shell.files.erase(kPath);
        if (c.fileExists) shell.files[kPath] = c.file;
        key = c.key;

        Load();

        ASSERT_GE(shell.log.size(), 2u);
        EXPECT_EQ(shell.log[shell.log.size() - 2], std::string("text 1016 ") + kMsgReadFailed);
        EXPECT_EQ(shell.log.back(), std::string("box ") + c.message + "|" + kCaption + "|16");
        EXPECT_FALSE(package.loaded);
        EXPECT_FALSE(package.loading);
        EXPECT_FALSE(shell.enabled[IDC_UPGRADE]);
        EXPECT_FALSE(shell.enabled[IDC_DETECT]);
        for (int control : {IDC_PACKAGE_MODEL, IDC_PACKAGE_HARDWARE, IDC_PACKAGE_SOFTWARE,
                            IDC_MACHINE_MODEL, IDC_MACHINE_HARDWARE, IDC_MACHINE_SOFTWARE,
                            IDC_PACKAGE_PATH})
            EXPECT_EQ(shell.texts[control], "") << control;
        EXPECT_FALSE(accepted);
        EXPECT_EQ(package.image, "\x01\x02");
    }
}

TEST_F(LoaderTest, NothingWhileARunIsActive) {
    LoadEarlierPackage();
    operationActive = true;
    Load();
    EXPECT_TRUE(shell.log.empty());
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(package.loaded);
}

// F8 can start an upgrade of the loaded package while the dialog is up.
TEST_F(LoaderTest, RunStartedDuringTheDialogKeepsThePackage) {
    LoadEarlierPackage();
    shell.files[kPath] = BuildPackageFile(test::SampleContents(), key);
    shell.onChoose = [&] { operationActive = true; };
    Load();
    EXPECT_EQ(shell.log, std::vector<std::string>{"choose"});
    EXPECT_TRUE(package.loaded);
    EXPECT_EQ(package.model, "OLD");
}

// The open command again, inside the first load's dialog or wait.
TEST_F(LoaderTest, SecondOpenDuringALoadDoesNothing) {
    shell.files[kPath] = BuildPackageFile(test::SampleContents(), key);
    size_t logDuringDelay = 0, logAfterNested = 0;
    shell.onDelay = [&] {
        logDuringDelay = shell.log.size();
        Load();
        logAfterNested = shell.log.size();
    };
    int chooses = 0;
    shell.onChoose = [&] {
        if (++chooses == 1) Load();
    };
    Load();
    EXPECT_EQ(chooses, 1);
    EXPECT_EQ(logAfterNested, logDuringDelay);
    EXPECT_TRUE(package.loaded);
    EXPECT_FALSE(package.loading);
    // and the next command is served again
    shell.onDelay = nullptr;
    shell.onChoose = nullptr;
    shell.log.clear();
    Load();
    EXPECT_EQ(shell.log.back(), "beep 1000 500");
}

}  // namespace
}  // namespace mub

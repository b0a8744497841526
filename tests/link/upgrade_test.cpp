// Whole runs of the two commands against the emulated machine, natively on
// the virtual clock: the machine's settings and the operator's actions in;
// the message area, the boxes, the controls, the count, the link and what
// the machine received out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/link/rig.h"

namespace mub {
namespace {

using test::Image;
using test::kConnected;
using test::Machine;
using test::ModeName;
using test::Padded;
using test::Rig;
using test::kCaption;


class BothModes : public ::testing::TestWithParam<LinkMode> {};

TEST_P(BothModes, FullUpgradeWritesTheImageAndReturnsToIdle) {
    Rig rig(GetParam(), Machine());
    rig.image = Image(256);
    ToggleUpgrade(rig.link);

    EXPECT_TRUE(rig.received() == Padded(rig.image));
    const std::string log = rig.log();
    const std::string head = kConnected + kMsgUpdateStarting + kMsgUpdating + kMsgUpgradeDone;
    ASSERT_EQ(log.substr(0, head.size()), head) << log;
    EXPECT_EQ(log.substr(log.size() - 4), std::string("秒\r\n"));
    EXPECT_EQ(rig.shell.texts[IDC_COUNT], "1");
    EXPECT_EQ(rig.shell.texts[IDC_MACHINE_MODEL], "VQ-2000");
    EXPECT_EQ(rig.shell.texts[IDC_MACHINE_HARDWARE], "H1");
    EXPECT_EQ(rig.shell.texts[IDC_MACHINE_SOFTWARE], "1.00");
    EXPECT_EQ(rig.run.machineInfo.model, "VQ-2000");
    EXPECT_TRUE(rig.shell.boxes.empty());
    EXPECT_EQ(rig.shell.beeps, 2);  // identity read, and upgrade done
    EXPECT_EQ(rig.shell.focused, IDC_UPGRADE);
    rig.expectIdle();
    // Two frames: 0 % and 33 %, then the bar at 100 before it is hidden.
    std::vector<std::string> progress;
    for (const auto& line : rig.shell.log)
        if (line.rfind("progress ", 0) == 0 || line.rfind("text 1021 ", 0) == 0) progress.push_back(line);
    EXPECT_EQ(progress, (std::vector<std::string>{"progress 0", "text 1021 0", "progress 0", "text 1021 0%",
                                                  "progress 33", "text 1021 33%", "progress 100"}));
    // The wait for "C" begins after the start byte and again after each of
    // the three identity answers.
    EXPECT_EQ(std::count(rig.shell.log.begin(), rig.shell.log.end(), "reply timer 2000"), 4);
    if (GetParam() == LinkMode::COM) {
        EXPECT_EQ(rig.port, "COM3");
    }
}

// Every block acknowledged, then the machine goes away as the end of image
// comes. Through the bridge the write of the end fails: without the end the
// machine has not taken the image, so that is the lost device, not a
// completed upgrade. A COM line stays open and takes the bytes, and no
// answer to the end is awaited: the upgrade counts.
TEST_P(BothModes, AMachineGoneAtTheEndOfImage) {
    emu::MachineConfig machine = Machine();
    machine.faults.unplugOn = "end";
    Rig rig(GetParam(), machine);
    ToggleUpgrade(rig.link);

    const bool usb = GetParam() == LinkMode::USB;
    if (usb) {
        EXPECT_EQ(rig.log(), kMsgDeviceLost);
        EXPECT_EQ(rig.shell.boxes,
                  std::vector<std::string>{std::string(kBoxDeviceLost) + "|" + kCaption + "|16"});
    } else {
        EXPECT_NE(rig.log().find(kMsgUpgradeDone), std::string::npos) << rig.log();
        EXPECT_TRUE(rig.shell.boxes.empty());
    }
    EXPECT_EQ(rig.shell.texts[IDC_COUNT], usb ? "0" : "1");
    ASSERT_FALSE(rig.reports().empty());
    EXPECT_EQ(rig.reports().back().result, emu::UpdateResult::UNPLUGGED);
    rig.expectIdle();
}

// The operator stops while the last block's answer is on its way (over COM:
// it has arrived and waits to be read). The stop ends the link before the
// transfer reads that answer, so the end of image that follows it goes
// nowhere: the machine must not keep an image that the tool reports as
// stopped and does not count.
TEST_P(BothModes, AStopAsTheLastBlockIsAnsweredSendsNoEnd) {
    Rig rig(GetParam(), Machine());
    rig.image = Image(2 * 128);  // the last frame goes out under "33%"
    bool stopped = false;
    rig.shell.onDelay = [&] {
        if (stopped || rig.shell.texts[IDC_PERCENT] != "33%") return;
        // Over COM the answer is there once the line has handed it over.
        if (GetParam() == LinkMode::COM && rig.comChannel.buffer().size() == 0) return;
        stopped = true;
        ToggleUpgrade(rig.link);
    };
    ToggleUpgrade(rig.link);

    ASSERT_TRUE(stopped);
    EXPECT_EQ(rig.log().substr(0, std::string(kMsgUpgradeStopped).size()), kMsgUpgradeStopped)
        << rig.log();
    EXPECT_EQ(rig.log().find(kMsgUpgradeDone), std::string::npos) << rig.log();
    EXPECT_EQ(rig.shell.texts[IDC_COUNT], "0");
    EXPECT_EQ(rig.received(), std::string());
    rig.expectIdle();
}

TEST_P(BothModes, ModelDetectionShowsTheIdentityAndSendsCan) {
    Rig rig(GetParam(), Machine());
    rig.loaded = false;
    rig.shell.enabled[IDC_UPGRADE] = false;
    DetectModel(rig.link);
    EXPECT_EQ(rig.log(), kConnected);
    EXPECT_EQ(rig.shell.texts[IDC_MACHINE_MODEL], "VQ-2000");
    EXPECT_EQ(rig.shell.texts[IDC_MACHINE_SOFTWARE], "1.00");
    EXPECT_EQ(rig.shell.texts[IDC_DETECT], kCaptionDetect);
    EXPECT_FALSE(rig.shell.enabled[IDC_UPGRADE]);  // no package
    EXPECT_TRUE(rig.shell.enabled[IDC_OPEN]);
    EXPECT_TRUE(rig.shell.enabled[IDC_BAUD]);
    EXPECT_TRUE(rig.linkEnded());
    EXPECT_TRUE(rig.reports().empty());
    if (GetParam() == LinkMode::USB) {
        // CAN goes out before the bridge is let go.
        auto& calls = rig.bridge.calls;
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "write 1");
        EXPECT_EQ(calls.back(), "disconnect");
    }
}

// A listening thread that hands bytes over only every 25 ms, longer than a
// receive's 21 polls (Wine's pauses 20 ms between cycles, while its polls
// of 1 ms last 1.2): an acknowledgement that reaches the port after a
// receive has given up must still be read by the next one, not purged.
TEST(ComLink, AListenerThatPausesLosesNoAcknowledgement) {
    for (uint32_t baud : {57600u, 115200u}) {
        SCOPED_TRACE(baud);
        emu::MachineConfig machine = Machine();
        machine.baud = baud;
        Rig rig(LinkMode::COM, machine);
        rig.shell.baudIndex = baud == 57600u ? 5 : 7;
        rig.serial.setDeliveryInterval(25000);
        rig.image = Image(16 * 128);
        ToggleUpgrade(rig.link);
        EXPECT_TRUE(rig.received() == Padded(rig.image));
        EXPECT_EQ(rig.log().find(kMsgResending), std::string::npos) << rig.log();
        ASSERT_EQ(rig.serial.reports.size(), 1u);
        EXPECT_EQ(rig.serial.reports[0].frames, 16);
    }
}

// What one row sets up and what it expects afterwards.
struct Row {
    const char* name;
    std::function<void(emu::MachineConfig&)> machine;
    std::function<void(Rig&)> before;
    // The whole message area, or, when it ends in "*", its beginning.
    std::string log;
    std::vector<std::string> boxes;
    bool completed;  // the image arrived and the count went up
    // Where COM ends otherwise than USB.
    std::string comLog = {};
    std::vector<std::string> comBoxes = {};
};

std::vector<std::string> Boxes(std::initializer_list<std::pair<const char*, int>> list) {
    std::vector<std::string> v;
    for (const auto& [text, style] : list) v.push_back(std::string(text) + "|" + kCaption + "|" + std::to_string(style));
    return v;
}

void At(Rig& rig, uint64_t us, std::function<void(Rig&)> action) {
    rig.shell.at(us, [&rig, action] { action(rig); });
}

// The operator presses the running command's button again (or F8).
void StopUpgradeAt(Rig& rig, uint64_t us) { At(rig, us, [](Rig& r) { ToggleUpgrade(r.link); }); }

const std::string kUpdating = kConnected + kMsgUpdateStarting + kMsgUpdating;

std::vector<Row> Rows() {
    auto none = [](emu::MachineConfig&) {};
    auto nothing = [](Rig&) {};
    return {
        {"nine wrong tag echoes then a right one", [](emu::MachineConfig& m) { m.faults.wrongEchoAnswers = 9; },
         nothing, kUpdating + "*", {}, true},
        {"ten wrong tag echoes", [](emu::MachineConfig& m) { m.faults.wrongEchoAnswers = 10; }, nothing,
         kMsgEchoFailed, Boxes({{kMsgEchoFailed, 16}}), false},
        {"three rejected model answers then a good one",
         [](emu::MachineConfig& m) { m.faults.corruptAnswers['M'] = 3; }, nothing, kUpdating + "*", {}, true},
        {"four rejected software-version answers",
         [](emu::MachineConfig& m) { m.faults.corruptAnswers['F'] = 4; }, nothing, kMsgQueryFailed,
         Boxes({{kBoxQueryFailed, 16}}), false},
        {"a model with a zero byte shows the text before it",
         [](emu::MachineConfig& m) { m.model = std::string("VQ-2000\0X", 9); },
         [](Rig& r) { r.shell.texts[IDC_PACKAGE_MODEL] = "VQ-2000"; }, kUpdating + "*", {}, true},
        {"hardware differs", none, [](Rig& r) { r.shell.texts[IDC_PACKAGE_HARDWARE] = "H2"; },
         std::string(kMsgHardwareMismatch), Boxes({{kMsgHardwareMismatch, 16}}), false},
        {"hardware differs on the production line", none,
         [](Rig& r) {
             r.shell.windowCaption = kCaption + "生产专用";
             r.shell.texts[IDC_PACKAGE_HARDWARE] = "H2";
         },
         std::string(kMsgHardwareMismatch),
         {std::string(kMsgHardwareMismatch) + "|" + kCaption + "生产专用|16"}, false},
        {"model differs", none, [](Rig& r) { r.shell.texts[IDC_PACKAGE_MODEL] = "VQ-1000"; },
         kMsgModelMismatch, Boxes({{kMsgModelMismatch, 16}}), false},
        {"model differs on the production line, older and same checks skipped", none,
         [](Rig& r) {
             r.shell.windowCaption = kCaption + "生产专用";
             r.shell.texts[IDC_PACKAGE_MODEL] = "VQ-1000";
             r.shell.texts[IDC_PACKAGE_SOFTWARE] = "0.5";
         },
         kUpdating + "*", {}, true},
        {"DiDare takes a package of any hardware", [](emu::MachineConfig& m) { m.model = "DiDare"; },
         [](Rig& r) { r.shell.texts[IDC_PACKAGE_HARDWARE] = "H9"; }, kUpdating + "*", {}, true},
        {"1.0 against 1.00: no question", [](emu::MachineConfig& m) { m.softwareVersion = "1.0"; },
         [](Rig& r) { r.shell.texts[IDC_PACKAGE_SOFTWARE] = "1.00"; }, kUpdating + "*", {}, true},
        {"same version declined", none, [](Rig& r) { r.shell.texts[IDC_PACKAGE_SOFTWARE] = "1.00"; },
         kMsgSameVersionDeclined, Boxes({{kAskSameVersion, 52}}), false},
        {"same version accepted: the older check follows and passes", none,
         [](Rig& r) {
             r.shell.texts[IDC_PACKAGE_SOFTWARE] = "1.00";
             r.shell.answers = {MB_ANSWER_YES};
         },
         kUpdating + "*", Boxes({{kAskSameVersion, 52}}), true},
        {"2.1 against 2.05 is older: declined", [](emu::MachineConfig& m) { m.softwareVersion = "2.1"; },
         [](Rig& r) { r.shell.texts[IDC_PACKAGE_SOFTWARE] = "2.05"; }, kMsgOlderVersionDeclined,
         Boxes({{kAskOlderVersion, 52}}), false},
        {"older accepted", [](emu::MachineConfig& m) { m.softwareVersion = "2.1"; },
         [](Rig& r) {
             r.shell.texts[IDC_PACKAGE_SOFTWARE] = "2.05";
             r.shell.answers = {MB_ANSWER_YES};
         },
         kUpdating + "*", Boxes({{kAskOlderVersion, 52}}), true},
        {"a NAK: the block again, under the next number",
         [](emu::MachineConfig& m) { m.faults.nakAt = {2}; }, nothing, kUpdating + "*", {}, true},
        {"no answer to a block: resend, said in the log", [](emu::MachineConfig& m) { m.faults.silentAt = {2}; },
         nothing, kUpdating + kMsgResending + "*", {}, true},
        {"four failures in a row", [](emu::MachineConfig& m) { m.faults.nakAt = {2, 3, 4, 5}; }, nothing,
         kMsgTransferTimedOut, Boxes({{kMsgTransferTimedOut, 16}}), false},
        {"three failures in a row pass", [](emu::MachineConfig& m) { m.faults.nakAt = {2, 3, 4}; }, nothing,
         kUpdating + "*", {}, true},
        {"eleven failures far apart",
         [](emu::MachineConfig& m) { m.faults.nakAt = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}; },
         [](Rig& r) { r.image = Image(20 * 128); }, kMsgTransferTimedOut, Boxes({{kMsgTransferTimedOut, 16}}),
         false},
        {"ten failures far apart pass", [](emu::MachineConfig& m) { m.faults.nakAt = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}; },
         [](Rig& r) { r.image = Image(20 * 128); }, kUpdating + "*", {}, true},
        {"CAN: the image does not fit", [](emu::MachineConfig& m) { m.flashCapacity = 256; }, nothing,
         kMsgTooLarge, Boxes({{kBoxTooLargeOrChecksum, 16}}), false},
        {"EOT: checksum error", [](emu::MachineConfig& m) { m.faults.eotAt = 2; }, nothing, kMsgChecksumError,
         Boxes({{kBoxTooLargeOrChecksum, 16}}), false},
        // The bridge notices at the next write; a COM port has no such word
        // and only hears nothing back.
        {"the machine unplugged in the block phase", [](emu::MachineConfig& m) { m.faults.unplugAt = 2; },
         nothing, kMsgDeviceLost, Boxes({{kBoxDeviceLost, 16}}), false, kMsgTransferTimedOut,
         Boxes({{kMsgTransferTimedOut, 16}})},
        {"a stop while connecting", [](emu::MachineConfig& m) { m.faults.silent = true; },
         [](Rig& r) { StopUpgradeAt(r, 2000000); }, kMsgUpgradeStopped, {}, false},
        {"a stop in the block phase", none,
         [](Rig& r) {
             r.image = Image(1000 * 128);
             StopUpgradeAt(r, 5000000);
         },
         std::string(kMsgUpgradeStopped) + "*", {}, false},
        {"a stop in a question box: the question passes silently", none,
         [](Rig& r) {
             r.shell.texts[IDC_PACKAGE_SOFTWARE] = "1.00";
             r.shell.texts[IDC_PACKAGE_MODEL] = "VQ-2000";
             r.shell.onBox = [&r] {
                 r.shell.onBox = nullptr;
                 r.shell.answers = {MB_ANSWER_YES};
                 ToggleUpgrade(r.link);
             };
         },
         std::string(kMsgUpgradeStopped) + "*", Boxes({{kAskSameVersion, 52}}), false},
    };
}

class UpgradeRows : public ::testing::TestWithParam<test::ModeAndRow> {};

TEST_P(UpgradeRows, EndAsTheOperatorExpects) {
    const auto [mode, index] = GetParam();
    const Row row = Rows()[index];
    test::UpgradeRow(mode, row, [&](Rig& rig) {
        const bool com = mode == LinkMode::COM && !row.comLog.empty();
        const std::string& expected = com ? row.comLog : row.log;
        const std::string log = rig.log();
        if (!expected.empty() && expected.back() == '*') {
            std::string head = expected.substr(0, expected.size() - 1);
            EXPECT_EQ(log.substr(0, head.size()), head) << log;
        } else {
            EXPECT_EQ(log, expected);
        }
        EXPECT_EQ(rig.shell.boxes, com ? row.comBoxes : row.boxes);
        EXPECT_EQ(rig.shell.texts[IDC_COUNT], row.completed ? "1" : "0");
        EXPECT_TRUE(rig.received() == (row.completed ? Padded(rig.image) : std::string()))
            << rig.received().size() << " bytes received";
        EXPECT_EQ(log.find(kMsgUpgradeDone) != std::string::npos, row.completed) << log;
        rig.expectIdle();
        EXPECT_EQ(rig.shell.focused, IDC_UPGRADE);
    });
}

// The transfer's observer hears every answer to a block frame, in order:
// how many blocks the machine holds, and whether it took the frame.
struct Answers : RunObserver {
    std::vector<std::pair<size_t, bool>> heard;
    void onBlockAnswered(size_t acknowledged, bool taken) override {
        heard.emplace_back(acknowledged, taken);
    }
};

TEST_P(BothModes, TheRunObserverHearsEveryAnswer) {
    using Heard = std::vector<std::pair<size_t, bool>>;
    const struct {
        const char* name;
        std::function<void(emu::MachineConfig&)> fault;
        Heard heard;
    } rows[] = {
        {"every frame taken", [](emu::MachineConfig&) {},
         {{1, true}, {2, true}, {3, true}, {4, true}}},
        {"a NAK", [](emu::MachineConfig& m) { m.faults.nakAt = {2}; },
         {{1, true}, {1, false}, {2, true}, {3, true}, {4, true}}},
        {"no answer", [](emu::MachineConfig& m) { m.faults.silentAt = {3}; },
         {{1, true}, {2, true}, {2, false}, {3, true}, {4, true}}},
        {"four failures in a row end it", [](emu::MachineConfig& m) { m.faults.nakAt = {2, 3, 4, 5}; },
         {{1, true}, {1, false}, {1, false}, {1, false}, {1, false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        emu::MachineConfig machine = Machine();
        row.fault(machine);
        Rig rig(GetParam(), machine);
        Answers answers;
        rig.link.report.observer = &answers;
        ToggleUpgrade(rig.link);
        EXPECT_EQ(answers.heard, row.heard);
    }
}

INSTANTIATE_TEST_SUITE_P(, BothModes, test::BothModes(), test::ModeParamName);
INSTANTIATE_TEST_SUITE_P(, UpgradeRows,
                         test::ModesAndRows(Rows().size()), test::ModeAndRowName);

}  // namespace
}  // namespace mub

// The last line of a run tells the truth: a completed upgrade only when the
// machine took the whole image, a doubt when an answer went missing on the
// way, and a stop's text alone when the operator stopped, wherever the stop
// met the run. Natively on the virtual clock, in both link modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "link/connect.h"
#include "tests/link/rig.h"

namespace mub {
namespace {

using test::Image;
using test::kConnected;
using test::Machine;
using test::ModeName;
using test::Padded;
using test::Rig;


bool Says(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

struct Row {
    const char* name;
    std::function<void(emu::MachineConfig&)> machine;
    std::function<void(Rig&)> before;
    std::function<void(Rig&)> check;
};

// The operator stops from inside the question box and then answers it.
std::function<void(Rig&)> StopInQuestion(const char* packageVersion, int answer) {
    return [=](Rig& r) {
        r.shell.texts[IDC_PACKAGE_SOFTWARE] = packageVersion;
        r.shell.onBox = [&r, answer] {
            r.shell.onBox = nullptr;
            r.shell.answers = {answer};
            r.stop();
        };
    };
}

// F8 (or 1029) pressed this long after the end of the first wait that
// follows the message area's saying the text. After the completion's lines
// that wait is the half-second settle, after the identity's a short one;
// the beep comes next in both.
void PressOnceSaid(Rig& r, const char* text, uint64_t afterUs) {
    auto armed = std::make_shared<bool>(true);
    r.shell.onDelay = [&r, text, afterUs, armed] {
        if (!*armed || !Says(r.log(), text)) return;
        *armed = false;
        r.shell.at(r.shell.nowUs() + afterUs, [&r] { r.stop(); });
    };
}

// The window's message loop after the run: what waited is served now, and
// the machine ends whatever the tool left open.
void ServeWhatWaits(Rig& r) {
    r.shell.onDelay = nullptr;
    r.shell.delay(6000000);
    r.bridge.device().Sync();
}

// How many runs the button started.
int Starts(Rig& r) {
    return static_cast<int>(std::count(r.shell.log.begin(), r.shell.log.end(),
                                       std::string("text 1029 ") + kCaptionStop));
}

void StoppedAlone(Rig& r) {
    EXPECT_EQ(r.log(), kMsgUpgradeStopped);
    EXPECT_EQ(r.shell.texts[IDC_COUNT], "0");
    EXPECT_TRUE(r.received().empty());
}

// Nothing more went to the machine once the stop had cleaned up, and the
// run was over at once, not after a wait that nobody needed.
void QuietAfterTheStop(Rig& r) {
    EXPECT_EQ(r.reachedSinceStop(), "");
    EXPECT_LT(r.shell.nowUs() - r.stoppedAtUs, 50000u);
    const auto& log = r.shell.log;
    EXPECT_EQ(std::count(log.begin(), log.end(), "show 1020 on"), 0);
}

std::vector<Row> Rows() {
    auto none = [](emu::MachineConfig&) {};
    auto nothing = [](Rig&) {};
    return {
        {"a garbled acknowledgement: completed, with the doubt said",
         [](emu::MachineConfig& m) { m.faults.garbleAckAt = {2}; }, nothing,
         [](Rig& r) {
             const std::string done = std::string(kMsgUpgradeDone);
             const std::string log = r.log();
             ASSERT_TRUE(Says(log, kMsgUpgradeDone)) << log;
             // The warning is the last line, after the elapsed time.
             const std::string warning = kMsgBlockAnswerLost;
             ASSERT_GE(log.size(), warning.size());
             EXPECT_EQ(log.substr(log.size() - warning.size()), warning);
             EXPECT_LT(log.find(kMsgSeconds, log.find(done)), log.size() - warning.size());
             EXPECT_EQ(r.shell.texts[IDC_COUNT], "1");
             EXPECT_EQ(r.shell.beeps, 2);
             // The machine kept the block twice: the tool could not know.
             EXPECT_NE(r.received(), Padded(r.image));
         }},
        {"every frame answered: no doubt", none, nothing,
         [](Rig& r) {
             EXPECT_TRUE(Says(r.log(), kMsgUpgradeDone));
             EXPECT_FALSE(Says(r.log(), kMsgBlockAnswerLost));
         }},
        {"a NAK says for sure the block was not kept: no doubt",
         [](emu::MachineConfig& m) { m.faults.nakAt = {2}; }, nothing,
         [](Rig& r) {
             EXPECT_TRUE(Says(r.log(), kMsgUpgradeDone));
             EXPECT_FALSE(Says(r.log(), kMsgBlockAnswerLost));
             EXPECT_TRUE(r.received() == Padded(r.image));
         }},
        {"a frame left unanswered: the doubt, though the machine is right",
         [](emu::MachineConfig& m) { m.faults.silentAt = {2}; }, nothing,
         [](Rig& r) {
             EXPECT_TRUE(Says(r.log(), kMsgBlockAnswerLost));
             EXPECT_TRUE(r.received() == Padded(r.image));
             EXPECT_EQ(r.shell.texts[IDC_COUNT], "1");
         }},
        {"a dead machine on a noisy line fails within the limits",
         [](emu::MachineConfig& m) {
             m.faults.fallSilentAt = 3;
             m.faults.noiseEveryUs = 3000;
         },
         nothing,
         [](Rig& r) {
             EXPECT_EQ(r.log(), kMsgTransferTimedOut);
             ASSERT_EQ(r.shell.boxes.size(), 1u);
             EXPECT_EQ(r.shell.boxes[0].substr(0, std::string(kMsgTransferTimedOut).size()),
                       kMsgTransferTimedOut);
             // Eleven waits of a second at most, after a short connection.
             EXPECT_LT(r.shell.nowUs(), 16000000u);
             EXPECT_EQ(r.shell.texts[IDC_COUNT], "0");
         }},
        {"one stray byte behind each good acknowledgement fails nothing",
         [](emu::MachineConfig& m) { m.faults.noiseEveryUs = 7000; },
         [](Rig& r) { r.image = Image(24 * 128); },
         [](Rig& r) {
             EXPECT_TRUE(Says(r.log(), kMsgUpgradeDone)) << r.log();
             EXPECT_FALSE(Says(r.log(), kMsgBlockAnswerLost));
             EXPECT_TRUE(r.received() == Padded(r.image));
         }},
        {"F8 in the half second after completion: the upgrade stands", none,
         [](Rig& r) {
             // The same upgrade ends a second after its completion lines:
             // half a second of settle, then the beep. F8 a quarter of a
             // second into the settle.
             Rig reference(r.mode, Machine());
             ToggleUpgrade(reference.link);
             ASSERT_TRUE(Says(reference.log(), kMsgUpgradeDone));
             r.shell.at(reference.shell.nowUs() - 750000, [&r] {
                 ASSERT_TRUE(Says(r.log(), kMsgUpgradeDone)) << "F8 came too early";
                 r.stop();
             });
         },
         [](Rig& r) {
             EXPECT_EQ(r.log().substr(0, kConnected.size()), kConnected);
             EXPECT_TRUE(Says(r.log(), kMsgUpgradeDone));
             EXPECT_FALSE(Says(r.log(), kMsgUpgradeStopped));
             EXPECT_EQ(r.shell.texts[IDC_COUNT], "1");
             EXPECT_EQ(r.shell.beeps, 2);
             EXPECT_TRUE(r.received() == Padded(r.image));
             EXPECT_GT(r.stoppedAtUs, 0u);
         }},
        {"F8 during the completion's beep: served after the run, it starts nothing", none,
         [](Rig& r) { PressOnceSaid(r, kMsgUpgradeDone, 100000); },
         [](Rig& r) {
             ServeWhatWaits(r);
             EXPECT_GT(r.stoppedAtUs, 0u) << "the press never came";
             EXPECT_TRUE(Says(r.log(), kMsgUpgradeDone)) << r.log();
             EXPECT_EQ(r.shell.texts[IDC_COUNT], "1");
             EXPECT_EQ(Starts(r), 1);
             EXPECT_EQ(r.reachedSinceStop(), "");
             EXPECT_TRUE(r.received() == Padded(r.image));
         }},
        {"a stop during the connection's beep: the loader never starts its update", none,
         [](Rig& r) { PressOnceSaid(r, kMsgInfoRead, 100000); },
         [](Rig& r) {
             StoppedAlone(r);
             EXPECT_EQ(r.reachedSinceStop(), "");
             ServeWhatWaits(r);
             EXPECT_TRUE(r.reports().empty()) << "the loader started an update";
         }},
        {"a stop in the same-version question, then 否", none,
         StopInQuestion("1.00", MB_ANSWER_NO),
         [](Rig& r) {
             StoppedAlone(r);
             QuietAfterTheStop(r);
         }},
        {"a stop in the older-version question, then 否",
         [](emu::MachineConfig& m) { m.softwareVersion = "2.1"; },
         StopInQuestion("2.05", MB_ANSWER_NO),
         [](Rig& r) {
             StoppedAlone(r);
             QuietAfterTheStop(r);
         }},
        {"a stop in the same-version question, then 是: no transfer starts", none,
         StopInQuestion("1.00", MB_ANSWER_YES),
         [](Rig& r) {
             StoppedAlone(r);
             QuietAfterTheStop(r);
             EXPECT_EQ(r.shell.beeps, 1);
         }},
        {"a stop while the last identity answer arrives: no success, no beep", none,
         [](Rig& r) {
             // The software version's answer is under way once the
             // hardware version shows: the stop meets it in its receive.
             auto armed = std::make_shared<bool>(true);
             r.shell.onDelay = [&r, armed] {
                 if (!*armed || r.shell.texts[IDC_MACHINE_HARDWARE].empty()) return;
                 *armed = false;
                 r.shell.at(r.shell.nowUs() + 2000, [&r] { r.stop(); });
             };
         },
         [](Rig& r) {
             StoppedAlone(r);
             QuietAfterTheStop(r);
             // Over COM the stop meets the answer in its receive. A read of
             // the bridge lets no message through: there the stop comes
             // after the identity's beep, in the wait for "C".
             EXPECT_EQ(r.shell.beeps, r.mode == LinkMode::COM ? 0 : 1);
         }},
        {"a port name with a blank before its number", none,
         [](Rig& r) { r.port = "COM 3"; },
         [](Rig& r) {
             EXPECT_TRUE(Says(r.log(), kMsgUpgradeDone));
             if (r.mode == LinkMode::COM) {
                 ASSERT_FALSE(r.serial.opens.empty());
                 EXPECT_EQ(r.serial.opens[0], 3);
             }
         }},
    };
}

class VerdictRows : public ::testing::TestWithParam<test::ModeAndRow> {};

TEST_P(VerdictRows, TellTheTruth) {
    const auto [mode, index] = GetParam();
    const Row row = Rows()[index];
    test::UpgradeRow(mode, row, [&](Rig& rig) {
        rig.expectIdle();
        EXPECT_EQ(rig.shell.focused, IDC_UPGRADE);
        row.check(rig);
    });
}

INSTANTIATE_TEST_SUITE_P(, VerdictRows,
                         test::ModesAndRows(Rows().size()), test::ModeAndRowName);

TEST(PortNumberOf, ReadsTheTailAsADecimalInteger) {
    const struct {
        const char* name;
        int32_t number;
    } rows[] = {
        {"COM3", 3},      {"COM12", 12},   {"COM255", 255}, {"COM 3", 3},     {"COM  3", 3},
        {"COM+3", 3},     {"COM\t7", 7},   {"COM3x", 3},    {"COM-3", -3},    {"COM", 0},
        {"COMx", 0},      {"COM +", 0},    {"USB", 0},      {"", 0},          {"COM99999999999", 0},
        {"com4", 4},
    };
    for (const auto& row : rows) EXPECT_EQ(PortNumberOf(row.name), row.number) << row.name;
}

}  // namespace
}  // namespace mub

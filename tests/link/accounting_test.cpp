// Every answer byte is accounted for: the machine gives one answer to each
// block frame, once it has heard all of it, and none to anything else. An
// answer byte beyond that may have been taken for the wrong frame, so the
// completion is said with the doubt; and every receive, every wait for the
// first block, and the end of image end as the limits say, however the line
// behaves. Natively on the virtual clock, in both link modes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/link/rig.h"

namespace mub {
namespace {

using test::Image;
using test::Machine;
using test::Padded;
using test::Rig;

bool Says(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

// Completed, the count up, and the warning as the last line.
void CompletedWithTheDoubt(Rig& r) {
    const std::string log = r.log();
    ASSERT_TRUE(Says(log, kMsgUpgradeDone)) << log;
    const std::string warning = kMsgBlockAnswerLost;
    ASSERT_GE(log.size(), warning.size());
    EXPECT_EQ(log.substr(log.size() - warning.size()), warning);
    EXPECT_EQ(r.shell.texts[IDC_COUNT], "1");
}

void PlainSuccessOverTheImage(Rig& r) {
    EXPECT_TRUE(Says(r.log(), kMsgUpgradeDone)) << r.log();
    EXPECT_FALSE(Says(r.log(), kMsgBlockAnswerLost)) << r.log();
    EXPECT_TRUE(r.received() == Padded(r.image));
    EXPECT_TRUE(r.shell.boxes.empty());
}

void NoCompletion(Rig& r) {
    EXPECT_FALSE(Says(r.log(), kMsgUpgradeDone)) << r.log();
    EXPECT_EQ(r.shell.texts[IDC_COUNT], "0");
    EXPECT_TRUE(r.received().empty());
}

// Whatever the machine kept, no plain success unless it is the image.
void NoPlainSuccessOverAWrongImage(Rig& r) {
    if (Says(r.log(), kMsgUpgradeDone) && !Says(r.log(), kMsgBlockAnswerLost)) {
        EXPECT_TRUE(r.received() == Padded(r.image)) << "a plain success over a wrong image";
    }
}

void DeviceLost(Rig& r) {
    EXPECT_EQ(r.log(), kMsgDeviceLost);
    ASSERT_EQ(r.shell.boxes.size(), 1u);
    EXPECT_EQ(r.shell.boxes[0].rfind(kBoxDeviceLost, 0), 0u) << r.shell.boxes[0];
    NoCompletion(r);
}

constexpr uint32_t FRAMING_ERROR = 0x0008;
constexpr uint32_t BREAK = 0x0010;

// What a row does as each block frame goes out: the port's reports, as the
// serial handlers hear them from the listening thread.
struct AtEachFrame : RunObserver {
    using Act = std::function<void(Rig&, size_t block, bool again)>;
    AtEachFrame(Rig& rig, Act act) : rig(rig), act(std::move(act)) {}
    void onFrameSent(size_t block, bool again) override {
        if (act) act(rig, block, again);
    }
    Rig& rig;
    Act act;
};

// A line error with no bytes beside it, while the last block waits.
void QuietLineErrorAtTheLastBlock(Rig& r, size_t block, bool) {
    if ((block + 1) * BLOCK_SIZE >= r.image.size())
        r.comChannel.handlers().onLinkLineState(0, 0, FRAMING_ERROR, 0);
}

struct Row {
    const char* name;
    std::vector<LinkMode> modes;
    std::function<void(emu::MachineConfig&)> machine;
    std::function<void(Rig&)> before;
    std::function<void(Rig&)> check;
    // Virtual time within which the run must be over.
    uint64_t boundUs = 30000000;
    AtEachFrame::Act atFrame = nullptr;
};

const std::vector<LinkMode> kBoth = {LinkMode::USB, LinkMode::COM};
const std::vector<LinkMode> kCom = {LinkMode::COM};

std::vector<Row> Rows() {
    auto nothing = [](Rig&) {};
    return {
        {"a second ACK 2 ms after the first, then a NAK: the doubt", kBoth,
         [](emu::MachineConfig& m) {
             m.faults.doubleAckAt = {2};
             m.faults.doubleAckGapUs = 2000;
             m.faults.nakAt = {3};
         },
         nothing, CompletedWithTheDoubt},
        // Over USB the bridge's write returns once the frame is on the line:
        // an answer byte that came meanwhile cannot be told from the
        // machine's, and no answer of the machine's is left over to tell.
        {"a second ACK 2 ms after the first, then no answer: the doubt", kCom,
         [](emu::MachineConfig& m) {
             m.faults.doubleAckAt = {2};
             m.faults.doubleAckGapUs = 2000;
             m.faults.silentAt = {3};
         },
         nothing, CompletedWithTheDoubt},
        {"a second ACK 50 ms after the first, then a NAK: the doubt", kBoth,
         [](emu::MachineConfig& m) {
             m.faults.doubleAckAt = {2};
             m.faults.doubleAckGapUs = 50000;
             m.faults.nakAt = {3};
         },
         [](Rig& r) { r.image = Image(11 * 128); }, CompletedWithTheDoubt},
        {"an extra ACK in front of the NAK of the last frame: the doubt", kBoth,
         [](emu::MachineConfig& m) {
             m.faults.strayAt = {4};
             m.faults.strayByte = ACK;
             m.faults.nakAt = {4};
         },
         nothing, CompletedWithTheDoubt},
        {"a stray NAK just before the ACK of a frame: the doubt", kBoth,
         [](emu::MachineConfig& m) {
             m.faults.strayAt = {3};
             m.faults.strayByte = NAK;
         },
         nothing, CompletedWithTheDoubt},
        {"a stray ACK just before the NAK of a frame: the doubt", kBoth,
         [](emu::MachineConfig& m) {
             m.faults.strayAt = {3};
             m.faults.strayByte = ACK;
             m.faults.nakAt = {3};
         },
         nothing, CompletedWithTheDoubt},
        {"a stray ACK while a frame that goes unanswered is on the line: the doubt", kCom,
         [](emu::MachineConfig& m) {
             m.faults.strayDuringAt = {3};
             m.faults.strayByte = ACK;
             m.faults.silentAt = {3};
         },
         nothing, CompletedWithTheDoubt},
        {"NAK noise every 100 ms with a machine that answers: no plain success over a "
         "wrong image",
         kBoth,
         [](emu::MachineConfig& m) {
             m.faults.noiseEveryUs = 100000;
             m.faults.strayByte = NAK;
         },
         [](Rig& r) { r.image = Image(40 * 128); }, NoPlainSuccessOverAWrongImage},
        {"ACK noise every 20 ms with a machine that refuses every seventh frame: no plain "
         "success over a wrong image",
         kBoth,
         [](emu::MachineConfig& m) {
             m.faults.noiseEveryUs = 20000;
             m.faults.strayByte = ACK;
             m.faults.nakEvery = 7;
         },
         [](Rig& r) { r.image = Image(20 * 128); }, NoPlainSuccessOverAWrongImage},
        {"a stray byte every 7 ms from the start: the queries fail, and the run ends", kBoth,
         [](emu::MachineConfig& m) {
             m.faults.noiseEveryUs = 7000;
             m.faults.noiseFromStart = true;
         },
         nothing,
         [](Rig& r) {
             // Over COM a frame comes back with noise in it and fails its
             // check; over USB it is read by its length and mostly passes.
             if (r.mode == LinkMode::COM) {
                 EXPECT_EQ(r.log(), kMsgQueryFailed);
             }
             NoPlainSuccessOverAWrongImage(r);
         }},
        {"questions every 500 ms without end: the blocks begin all the same", kBoth,
         [](emu::MachineConfig& m) { m.faults.repeatQuestionsEveryMs = 500; }, nothing,
         [](Rig& r) {
             // The blocks went to a loader that was still asking.
             EXPECT_EQ(r.log(), kMsgTransferTimedOut);
             NoCompletion(r);
         },
         // 16 questions half a second apart, the wait for "C", eleven
         // waits for an answer.
         60000000},
        {"a line error while the last block waits: completed, with the doubt", kCom,
         [](emu::MachineConfig&) {}, nothing,
         [](Rig& r) {
             CompletedWithTheDoubt(r);
             EXPECT_TRUE(r.received() == Padded(r.image));
             EXPECT_TRUE(r.shell.boxes.empty());
         },
         30000000, QuietLineErrorAtTheLastBlock},
        // The second ACK reaches the tool 10 or 11 ms after frame 6 began to
        // go out; frame 6 and its answer take 11.6 ms on the line at 115200.
        {"a second ACK 10 ms after the first, then no answer: the doubt", kCom,
         [](emu::MachineConfig& m) {
             m.faults.doubleAckAt = {5};
             m.faults.doubleAckGapUs = 10000;
             m.faults.silentAt = {6};
         },
         [](Rig& r) { r.image = Image(7 * 128 + 40); }, CompletedWithTheDoubt},
        {"a second ACK 11 ms after the first, then no answer: the doubt", kCom,
         [](emu::MachineConfig& m) {
             m.faults.doubleAckAt = {5};
             m.faults.doubleAckGapUs = 11000;
             m.faults.silentAt = {6};
         },
         [](Rig& r) { r.image = Image(7 * 128 + 40); }, CompletedWithTheDoubt},
        // A framing error comes with its byte: noise on a line that is there.
        {"a framing error beside the ACK of block 2 of 4: sent again, completed with the doubt",
         kCom, [](emu::MachineConfig&) {}, nothing,
         [](Rig& r) {
             CompletedWithTheDoubt(r);
             EXPECT_TRUE(r.shell.boxes.empty());
             EXPECT_TRUE(Says(r.log(), kMsgResending)) << r.log();
         },
         30000000,
         [](Rig& r, size_t block, bool again) {
             if (block == 1 && !again) r.serial.errorWithNextBytes(FRAMING_ERROR);
         }},
        {"a framing error on a quiet line while block 2 of 4 waits: the device lost", kCom,
         [](emu::MachineConfig&) {}, nothing, DeviceLost, 30000000,
         [](Rig& r, size_t block, bool again) {
             if (block == 1 && !again)
                 r.comChannel.handlers().onLinkLineState(0, 0, FRAMING_ERROR, 0);
         }},
        // A loader that answers the end of image, as a block receiver
        // acknowledges the end of a file. Over USB the bridge tells no
        // time: an answer after the end may have come too soon, and is
        // doubted.
        {"one ACK after the end of image: a plain success", kCom,
         [](emu::MachineConfig& m) { m.faults.endAnswer = ACK; }, nothing,
         PlainSuccessOverTheImage},
        {"one NAK 10 ms after the end of image: a plain success", kCom,
         [](emu::MachineConfig& m) {
             m.faults.endAnswer = NAK;
             m.faults.endAnswerGapUs = 10000;
         },
         nothing, PlainSuccessOverTheImage},
        {"one ACK after the end of image over the bridge: the doubt", {LinkMode::USB},
         [](emu::MachineConfig& m) { m.faults.endAnswer = ACK; }, nothing, CompletedWithTheDoubt},
        {"two ACKs after the end of image: the doubt", kBoth,
         [](emu::MachineConfig& m) {
             m.faults.endAnswer = ACK;
             m.faults.endAnswerCount = 2;
         },
         nothing, CompletedWithTheDoubt},
        {"a CAN after the end of image: the doubt", kBoth,
         [](emu::MachineConfig& m) { m.faults.endAnswer = CAN; }, nothing, CompletedWithTheDoubt},
        {"an EOT after the end of image: the doubt", kBoth,
         [](emu::MachineConfig& m) { m.faults.endAnswer = EOT; }, nothing, CompletedWithTheDoubt},
        // A network serial server that packs and holds every reply; the line
        // says it may hold them 250 ms.
        {"replies held 16 ms by a network server: a plain success", kCom,
         [](emu::MachineConfig&) {}, [](Rig& r) { r.serial.holdReplies(16000, 250000); },
         PlainSuccessOverTheImage},
        {"replies held 50 ms by a network server: a plain success", kCom,
         [](emu::MachineConfig&) {}, [](Rig& r) { r.serial.holdReplies(50000, 250000); },
         PlainSuccessOverTheImage},
        {"replies held 200 ms by a network server: a plain success", kCom,
         [](emu::MachineConfig&) {}, [](Rig& r) { r.serial.holdReplies(200000, 250000); },
         PlainSuccessOverTheImage},
        {"a break beside the ACK of block 2 of 4: the device lost", kCom,
         [](emu::MachineConfig&) {}, nothing, DeviceLost, 30000000,
         [](Rig& r, size_t block, bool again) {
             if (block == 1 && !again) r.serial.errorWithNextBytes(FRAMING_ERROR | BREAK);
         }},
    };
}

// A run that went on past what the limits allow.
struct RunTooLong {};

class AccountingRows : public ::testing::TestWithParam<test::ModeAndRow> {};

TEST_P(AccountingRows, EveryAnswerAccountedFor) {
    const auto [mode, index] = GetParam();
    const Row row = Rows()[index];
    bool inMode = false;
    for (LinkMode m : row.modes) inMode |= m == mode;
    if (!inMode) GTEST_SKIP() << "a row of the other link mode";
    SCOPED_TRACE(std::string(row.name) + " over " + test::ModeName(mode));
    emu::MachineConfig machine = Machine();
    row.machine(machine);
    Rig rig(mode, machine);
    row.before(rig);
    AtEachFrame atFrame(rig, row.atFrame);
    rig.link.report.observer = &atFrame;
    const uint64_t bound = row.boundUs;
    rig.shell.onDelay = [&rig, bound] {
        if (rig.shell.nowUs() > bound) throw RunTooLong{};
    };
    try {
        ToggleUpgrade(rig.link);
    } catch (const RunTooLong&) {
        FAIL() << "still running after " << bound << " us: " << rig.log();
    }
    rig.shell.onDelay = nullptr;
    rig.expectIdle();
    row.check(rig);
}

INSTANTIATE_TEST_SUITE_P(, AccountingRows, test::ModesAndRows(Rows().size()),
                         test::ModeAndRowName);

}  // namespace
}  // namespace mub

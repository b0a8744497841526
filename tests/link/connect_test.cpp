// Finding the machine: the bridge polled until it answers, the COM ports
// scanned in their order, what each says, and the operator's stops and
// requests while it runs; then what the machine may say out of turn in the
// transfer's waits. Natively on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

#include "link/connect.h"
#include "tests/link/rig.h"

namespace mub {
namespace {

using test::Image;
using test::kConnected;
using test::Machine;
using test::Rig;
using test::kCaption;

// How often the message area was set to the text.
int TimesSaid(const Rig& rig, const std::string& text) {
    // Whole entries are compared, so a text that was set with anything before or after it is not
    // counted.
    return static_cast<int>(
        std::count(rig.shell.log.begin(), rig.shell.log.end(), "text 1016 " + text));
}

// Gives the text, the caption and 16 joined by bars, the form in which rig.shell.boxes is
// compared, so a box under another caption fails the row too.
std::string Box(const char* text) { return std::string(text) + "|" + kCaption + "|16"; }


// One run and what it must leave behind. ConnectRows applies machine to the settings, builds the
// Rig, calls before, gives the command, compares log and boxes, and calls check last.
struct Row {
    const char* name;
    LinkMode mode;
    // The Rig's configured port is COM3 whatever stands here, so 1 or 2 makes the scan find the
    // machine elsewhere. With 0 the machine sits on no port that the scan tries.
    int machinePort;  // COM only
    std::function<void(emu::MachineConfig&)> machine;
    std::function<void(Rig&)> before;
    bool upgrade;  // the upgrade command, else the model detection
    // Compared as a prefix, because an upgrade writes on after the connection's texts; a row that
    // needs the whole text compares it in its check.
    std::string log;  // the beginning of the message area afterwards
    std::vector<std::string> boxes;
    std::function<void(Rig&)> check;
};

// The Rig starts the count at "0" and loads 3 * 128 + 40 = 424 bytes, so the machine must end up
// with four blocks, 512 bytes, the last 88 of them 0xFF.
void Completed(Rig& rig) {
    EXPECT_EQ(rig.shell.texts[IDC_COUNT], "1");
    EXPECT_TRUE(rig.received() == test::Padded(rig.image));
}

// received() is empty both when the machine reported no update and when the reported ones did not
// complete, so either outcome passes here.
void NotCompleted(Rig& rig) {
    EXPECT_EQ(rig.shell.texts[IDC_COUNT], "0");
    EXPECT_TRUE(rig.received().empty());
}

// Schedules the command at an absolute virtual time, to be given from inside a wait of the running
// one. To stop a run it must be the command that started it: ToggleUpgrade for an upgrade,
// DetectModel for a detection. The rig is held by reference and must outlive the event.
void StopAt(Rig& rig, uint64_t us, void (*command)(Link&)) {
    rig.shell.at(us, [&rig, command] { command(rig.link); });
}

// The adapter fails for a millisecond whenever the machine has been found,
// so that every tag echo loses the link; past a bound of virtual time that
// no search reaches, the run is one without end.
void LoseTheLinkAtEveryEcho(Rig& r) {
    r.shell.onDelay = [&r] {
        if (r.shell.nowUs() > 3600000000ull) throw std::runtime_error("a search without end");
        if (r.shell.texts[IDC_MESSAGE_LOG] != kMsgDeviceFound || !r.serial.isOpen()) return;
        r.serial.failWrites(r.serial.openPort(), true);
        const int32_t port = r.serial.openPort();
        r.shell.at(r.shell.nowUs() + 1000, [&r, port] { r.serial.failWrites(port, false); });
    };
}

std::vector<Row> Rows() {
    auto none = [](emu::MachineConfig&) {};
    auto nothing = [](Rig&) {};
    return {
        {"USB: no device until plugged in, said once", LinkMode::USB, 0,
         [](emu::MachineConfig& m) {
             m.faults.unplugged = true;
             m.faults.replugAfterMs = 3005;
         },
         // Found within a fiftieth of a second of being plugged in.
         [](Rig& r) { r.shell.at(3025000, [&r] { r.shell.log.push_back("mark 3.025 s"); }); },
         false, kConnected, {},
         [](Rig& r) {
             EXPECT_EQ(TimesSaid(r, kMsgUsbNoDevice), 1);
             EXPECT_EQ(TimesSaid(r, kMsgDeviceFound), 1);
             EXPECT_GE(r.shell.nowUs(), 3005000u);
             auto& log = r.shell.log;
             auto found = std::find(log.begin(), log.end(), "text 1016 " + std::string(kMsgDeviceFound));
             EXPECT_LT(found, std::find(log.begin(), log.end(), "mark 3.025 s"));
         }},
        {"USB: device number in use, said once", LinkMode::USB, 0,
         [](emu::MachineConfig& m) { m.faults.deviceInUse = 5; }, nothing, false, kConnected, {},
         [](Rig& r) { EXPECT_EQ(TimesSaid(r, kMsgUsbDeviceInUse), 1); }},
        {"USB: any other status is another error, said once", LinkMode::USB, 0, none,
         [](Rig& r) { r.bridge.connectStatuses = {0xE0000001u, 0xE0000001u, LINK_NO_DEVICE}; }, false,
         kConnected, {},
         [](Rig& r) {
             EXPECT_EQ(TimesSaid(r, kMsgUsbOtherError), 1);
             EXPECT_EQ(TimesSaid(r, kMsgUsbNoDevice), 0);
         }},
        {"USB: a probe that cannot be sent goes back to polling the bridge", LinkMode::USB, 0,
         [](emu::MachineConfig& m) {
             m.faults.wrongProbeAnswers = 20;
             m.faults.replugAfterMs = 500;
         },
         [](Rig& r) {
             r.shell.at(3000, [&r] { r.bridge.device().loader().Unplug(r.shell.nowUs()); });
         },
         false, kConnected, {},
         [](Rig& r) {
             EXPECT_EQ(TimesSaid(r, kMsgProbeSendFailed), 1);
             EXPECT_EQ(TimesSaid(r, kMsgDeviceFound), 2);
         }},
        {"USB: a loader that never answers is probed until the stop, and nothing goes after it",
         LinkMode::USB, 0, [](emu::MachineConfig& m) { m.faults.silent = true; },
         [](Rig& r) { StopAt(r, 3000000, ToggleUpgrade); }, true, kMsgUpgradeStopped, {},
         [](Rig& r) {
             auto& calls = r.bridge.calls;
             auto disconnect = std::find(calls.begin(), calls.end(), "disconnect");
             ASSERT_NE(disconnect, calls.end());
             EXPECT_EQ(std::find_if(disconnect, calls.end(),
                                    [](const std::string& c) { return c.rfind("write", 0) == 0; }),
                       calls.end());
             EXPECT_GT(std::count(calls.begin(), disconnect, "write 1"), 10);  // the probes
             EXPECT_EQ(std::count(calls.begin(), calls.end(), "connect"), 1);
         }},
        {"USB: a library that cannot be used says so and ends the run", LinkMode::USB, 0, none,
         [](Rig& r) { r.bridge.unusableReason = "BridgeMini.dll 错误ID：193  不是有效的 Win32 应用程序。"; },
         true, std::string(kMsgBridgeUnusable) + "BridgeMini.dll 错误ID：193  不是有效的 Win32 应用程序。", {},
         [](Rig& r) { EXPECT_EQ(std::count(r.bridge.calls.begin(), r.bridge.calls.end(), "connect"), 0); }},
        {"COM: the configured port silent, COM1 answers and becomes the configured port",
         LinkMode::COM, 1, none, [](Rig& r) { r.serial.addSilentPort(3); }, false,
         kConnected, {},
         [](Rig& r) {
             EXPECT_EQ(r.port, "COM1");
             EXPECT_EQ(r.serial.opens, (std::vector<int32_t>{3, 1}));
         }},
        {"COM: a port name without a number opens nothing, the scan goes on with COM1", LinkMode::COM,
         1, none, [](Rig& r) { r.port = "COMX"; }, false, kConnected, {},
         [](Rig& r) {
             EXPECT_EQ(r.serial.opens, (std::vector<int32_t>{0, 1}));
             EXPECT_EQ(r.port, "COM1");
         }},
        {"COM: a port that reports an error is passed over", LinkMode::COM, 2, none,
         [](Rig& r) { r.serial.addFaultyPort(3, 0x8); }, false, kConnected, {},
         [](Rig& r) {
             EXPECT_EQ(TimesSaid(r, kMsgPortError), 1);
             EXPECT_EQ(r.port, "COM2");
         }},
        {"COM: no port answers: the 510th attempt ends the scan", LinkMode::COM, 0, none, nothing, true,
         kMsgScanTimedOut, {Box(kMsgScanTimedOut)},
         [](Rig& r) {
             const auto& opens = r.serial.opens;
             ASSERT_EQ(opens.size(), 510u);
             EXPECT_EQ(opens[0], 3);
             EXPECT_EQ(opens[1], 1);
             EXPECT_EQ(opens[255], 255);
             EXPECT_EQ(opens[256], 1);
             EXPECT_EQ(opens.back(), 254);
             EXPECT_EQ(r.port, "COM3");
         }},
        {"COM: a stop during the last port's probes ends the scan without its box", LinkMode::COM, 0,
         none,
         [](Rig& r) {
             // Ports 1 and 254 open and stay silent; the scan reaches 254 last.
             r.serial.addSilentPort(254);
             r.shell.onDelay = [&r] {
                 if (r.serial.opens.size() == 510 && r.serial.isOpen() && r.run.OperationActive)
                     DetectModel(r.link);
             };
         },
         false, kMsgDetectStopped, {}, [](Rig& r) { EXPECT_EQ(r.serial.opens.size(), 510u); }},
        {"USB: with no device tag, silence is not taken for the tag", LinkMode::USB, 0,
         [](emu::MachineConfig& m) { m.faults.silent = true; },
         [](Rig& r) {
             r.link.deviceTag.clear();
             StopAt(r, 1000000, DetectModel);
         },
         false, kMsgDetectStopped, {},
         [](Rig& r) { EXPECT_EQ(r.shell.texts[IDC_MACHINE_MODEL], ""); }},
        {"COM: each opened port gets 100 probes", LinkMode::COM, 3,
         [](emu::MachineConfig& m) { m.faults.silent = true; },
         // 100 probes of 21 polls each take about 2.1 s; then COM1 and COM2
         // (absent) and COM3 again.
         [](Rig& r) { StopAt(r, 2500000, DetectModel); }, false, kMsgDetectStopped, {},
         [](Rig& r) { EXPECT_EQ(r.serial.opens, (std::vector<int32_t>{3, 1, 2, 3})); }},
        {"COM: a link lost after the machine was found is searched for again", LinkMode::COM, 3, none,
         [](Rig& r) {
             // The adapter fails at the first tag echo, for a millisecond.
             auto armed = std::make_shared<bool>(true);
             r.shell.onDelay = [&r, armed] {
                 if (!*armed || r.shell.texts[IDC_MESSAGE_LOG] != kMsgDeviceFound) return;
                 *armed = false;
                 r.serial.failWrites(3, true);
                 r.shell.at(r.shell.nowUs() + 1000, [&r] { r.serial.failWrites(3, false); });
             };
         },
         false, kConnected, {},
         [](Rig& r) {
             EXPECT_GE(TimesSaid(r, kMsgSendFailed), 1);
             EXPECT_GE(std::count(r.serial.opens.begin(), r.serial.opens.end(), 3), 2);
         }},
        {"COM: a link lost at every tag echo ends the scan after its two rounds", LinkMode::COM, 3,
         none, [](Rig& r) { LoseTheLinkAtEveryEcho(r); }, false, kMsgScanTimedOut,
         {Box(kMsgScanTimedOut)},
         [](Rig& r) {
             EXPECT_EQ(r.serial.opens.size(), 510u);
             EXPECT_GE(TimesSaid(r, kMsgSendFailed), 2);
         }},
        {"COM: a framing error beside the tag: the scan stays on the port", LinkMode::COM, 3, none,
         [](Rig& r) { r.serial.errorWithNextBytes(0x0008); }, false, kConnected, {},
         [](Rig& r) { EXPECT_EQ(r.serial.opens, std::vector<int32_t>{3}); }},
        {"USB: a tag that begins with a command letter", LinkMode::USB, 0,
         [](emu::MachineConfig& m) { m.tag = "MPF1"; }, [](Rig& r) { r.link.deviceTag = "MPF1"; }, true,
         kConnected, {}, Completed},
        {"COM: a tag that begins with the start byte", LinkMode::COM, 3,
         [](emu::MachineConfig& m) { m.tag = "^XYZ"; }, [](Rig& r) { r.link.deviceTag = "^XYZ"; }, true,
         kConnected, {}, Completed},
        {"nine short tag echoes, then a whole one", LinkMode::USB, 0,
         [](emu::MachineConfig& m) { m.faults.shortEchoAnswers = 9; }, nothing, true, kConnected, {},
         Completed},
        {"ten short tag echoes", LinkMode::COM, 3, [](emu::MachineConfig& m) { m.faults.shortEchoAnswers = 10; },
         nothing, true, kMsgEchoFailed, {Box(kMsgEchoFailed)}, NotCompleted},
        {"no C: after 2000 ms block 0 goes all the same, the bar hidden, the clock running",
         LinkMode::USB, 0, [](emu::MachineConfig& m) { m.faults.withholdBlockRequest = true; }, nothing,
         true, kConnected + kMsgUpdateStarting + kMsgUpdating + kMsgUpgradeDone, {},
         [](Rig& r) {
             Completed(r);
             const auto& log = r.shell.log;
             EXPECT_EQ(std::count(log.begin(), log.end(), "show 1020 on"), 0);
             EXPECT_EQ(std::count(log.begin(), log.end(), "clock stop"), 0);
         }},
        {"a stop in the wait for C ends it: the stop's text stands, no bar, no clock stop", LinkMode::COM, 3,
         [](emu::MachineConfig& m) { m.faults.withholdBlockRequest = true; },
         [](Rig& r) {
             auto armed = std::make_shared<bool>(true);
             r.shell.onDelay = [&r, armed] {
                 const std::string& log = r.shell.texts[IDC_MESSAGE_LOG];
                 const std::string starting = kMsgUpdateStarting;
                 if (!*armed || log.size() < starting.size() ||
                     log.compare(log.size() - starting.size(), starting.size(), starting) != 0)
                     return;
                 *armed = false;
                 r.shell.at(r.shell.nowUs() + 500000, [&r] { r.stop(); });
             };
         },
         true, kMsgUpgradeStopped, {},
         [](Rig& r) {
             NotCompleted(r);
             EXPECT_EQ(r.log(), kMsgUpgradeStopped);
             const auto& log = r.shell.log;
             EXPECT_EQ(std::count(log.begin(), log.end(), "show 1020 on"), 0);
             EXPECT_EQ(std::count(log.begin(), log.end(), "clock stop"), 0);
             // Over at once, not when the 2000 ms wait would have run out.
             EXPECT_LT(r.shell.nowUs() - r.stoppedAtUs, 100000u);
         }},
        {"COM: a stop while the tag is on its way keeps the stop's text", LinkMode::COM, 3, none,
         [](Rig& r) {
             // The stop comes in the first wait for the probe's answer,
             // which then arrives all the same.
             auto delays = std::make_shared<int>(0);
             r.shell.onDelay = [&r, delays] {
                 if (r.shell.texts[IDC_MESSAGE_LOG] == kMsgConnecting && ++*delays == 2)
                     ToggleUpgrade(r.link);
             };
         },
         true, kMsgUpgradeStopped, {},
         [](Rig& r) {
             EXPECT_EQ(r.log(), kMsgUpgradeStopped);
             EXPECT_EQ(TimesSaid(r, kMsgDeviceFound), 0);
             NotCompleted(r);
         }},
        {"a stray byte before a block's answer is passed over", LinkMode::USB, 0,
         [](emu::MachineConfig& m) { m.faults.strayAt = {2}; }, nothing, true, kConnected, {},
         [](Rig& r) {
             Completed(r);
             EXPECT_EQ(r.log().find(kMsgResending), std::string::npos);
         }},
        {"a stray byte instead of a block's answer: the block goes again", LinkMode::USB, 0,
         [](emu::MachineConfig& m) { m.faults.strayInsteadAt = {2}; }, nothing, true, kConnected, {},
         [](Rig& r) {
             Completed(r);
             EXPECT_NE(r.log().find(kMsgResending), std::string::npos);
         }},
        {"an upgrade request while a model detection runs does nothing", LinkMode::USB, 0,
         [](emu::MachineConfig& m) { m.faults.silent = true; },
         [](Rig& r) {
             r.shell.at(1000000, [&r] {
                 ToggleUpgrade(r.link);
                 EXPECT_EQ(r.shell.texts[IDC_UPGRADE], kCaptionUpgrade);
                 EXPECT_EQ(r.shell.texts[IDC_DETECT], kCaptionStop);
                 EXPECT_TRUE(r.run.OperationActive);
             });
             StopAt(r, 2000000, DetectModel);
         },
         false, kMsgDetectStopped, {}, [](Rig& r) { EXPECT_TRUE(r.bridge.reports.empty()); }},
        {"a detection stopped after a package was loaded gives the upgrade back", LinkMode::COM, 3,
         [](emu::MachineConfig& m) { m.faults.silent = true; },
         [](Rig& r) { StopAt(r, 700000, DetectModel); }, false, kMsgDetectStopped, {},
         [](Rig& r) { EXPECT_TRUE(r.shell.enabled[IDC_UPGRADE]); }},
    };
}

class ConnectRows : public ::testing::TestWithParam<size_t> {};

TEST_P(ConnectRows, SayWhatTheyFindAndEndIdle) {
    // A copy, because the vector from Rows() is gone at the end of this statement and a reference
    // into it would dangle.
    const Row row = Rows()[GetParam()];
    SCOPED_TRACE(row.name);
    emu::MachineConfig machine = Machine();
    // The settings must be complete before the Rig is built, as its constructor hands them to the
    // bridge and the serial line.
    row.machine(machine);
    Rig rig(row.mode, machine, row.machinePort);
    row.before(rig);

    // Either call returns when its run is over; scheduled events and hooks act during its waits,
    // so the checks can follow directly.
    if (row.upgrade) {
        ToggleUpgrade(rig.link);
    } else {
        DetectModel(rig.link);
    }

    const std::string log = rig.log();
    EXPECT_EQ(log.substr(0, row.log.size()), row.log) << log;
    EXPECT_EQ(rig.shell.boxes, row.boxes);
    EXPECT_EQ(rig.shell.texts[IDC_UPGRADE], kCaptionUpgrade);
    EXPECT_EQ(rig.shell.texts[IDC_DETECT], kCaptionDetect);
    EXPECT_TRUE(rig.shell.enabled[IDC_OPEN]);
    EXPECT_TRUE(rig.shell.enabled[IDC_BAUD]);
    EXPECT_FALSE(rig.run.OperationActive);
    // Looks at both transports, whichever the row used.
    EXPECT_TRUE(rig.linkEnded());
    row.check(rig);
}

// The range excludes its end and takes its size from the table, so a new row is run without a
// change here. Tests are numbered by position; the row's name appears in the failure trace.
INSTANTIATE_TEST_SUITE_P(, ConnectRows, ::testing::Range<size_t>(0, Rows().size()));

// A front end told where its machine is searches that port alone: a link
// lost at every tag echo counts against its visits, and the search ends.
TEST(OwnPort, ALinkLostAtEveryEchoEndsTheSearch) {
    Rig rig(LinkMode::COM, Machine());
    Link link{rig.seat, rig.shell,  rig.comChannel, Reach::OWN_PORT, rig.run,
              rig.port, "VQ7A",     rig.loaded,     rig.image};
    LoseTheLinkAtEveryEcho(rig);
    EXPECT_FALSE(ConnectAndIdentify(link));
    EXPECT_EQ(rig.log(), kMsgScanTimedOut);
    EXPECT_EQ(std::count(rig.serial.opens.begin(), rig.serial.opens.end(), 3), 3);
}

// The count of a completed upgrade, however large, and the block numbers
// past 255.
TEST(Transfer, SequenceWrapsAndTheCountGrowsPastTenDigits) {
    Rig rig(LinkMode::USB, Machine());
    // 38401 bytes make 300 full blocks and one that holds a single byte, 301 in all, more than the
    // one-byte block number can tell apart.
    rig.image = Image(300 * 128 + 1);
    // Larger than 4294967295, so a count kept in 32 bits could not give the expected successor.
    rig.shell.texts[IDC_COUNT] = "9999999999";
    ToggleUpgrade(rig.link);
    ASSERT_EQ(rig.bridge.reports.size(), 1u);
    const emu::UpdateReport& report = rig.bridge.reports[0];
    EXPECT_EQ(report.result, emu::UpdateResult::COMPLETED);
    EXPECT_EQ(report.blocks, 301);
    EXPECT_EQ(report.sequenceErrors, 0);
    EXPECT_EQ(report.complementErrors, 0);
    EXPECT_TRUE(report.image == test::Padded(rig.image));
    EXPECT_EQ(rig.shell.texts[IDC_COUNT], "10000000000");
}

// An image of no bytes never counts as written without an answer: one
// block of erased flash goes, and only its acknowledgement completes it.
TEST(Transfer, AnEmptyImageNeedsAnAcknowledgedBlock) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "acknowledged");
        emu::MachineConfig machine = Machine();
        // Every block is refused, so the upgrade must end without the done text and with the count
        // still "0".
        if (refused) machine.faults.nakEvery = 1;
        Rig rig(LinkMode::USB, machine);
        rig.image.clear();
        ToggleUpgrade(rig.link);
        EXPECT_EQ(rig.log().find(kMsgUpgradeDone) != std::string::npos, !refused) << rig.log();
        EXPECT_EQ(rig.shell.texts[IDC_COUNT], refused ? "0" : "1");
        if (!refused) {
            ASSERT_EQ(rig.bridge.reports.size(), 1u);
            // Written out because Padded() leaves an empty image empty, while the machine must
            // have received one full block.
            EXPECT_EQ(rig.bridge.reports[0].image, std::string(128, '\xFF'));
        }
    }
}

}  // namespace
}  // namespace mub

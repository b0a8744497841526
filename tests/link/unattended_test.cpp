// The link's procedures for runs that nobody watches: a search for the
// machine with a bound of its own, the probe that tells whether a machine
// is still on the line, and the upgrade that stops short of its update.
// Natively on the virtual clock, in both link modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "link/connect.h"
#include "tests/link/rig.h"

namespace mub {
namespace {

using test::Machine;
using test::Rig;

std::string Box(const char* text) { return std::string(text) + "|" + test::kCaption + "|16"; }

uint64_t Ms(uint64_t us) { return us / 1000; }

// A machine that comes only after this long (never, with -1).
auto SwitchedOnAfter(int ms) {
    return [ms](emu::MachineConfig& m) {
        m.faults.unplugged = true;
        m.faults.replugAfterMs = ms;
    };
}

struct SearchRow {
    const char* name;
    LinkMode mode;
    std::function<void(emu::MachineConfig&)> machine;
    int32_t limitMs;
    bool found;
    // When the connection ended, in ms of the virtual clock.
    uint64_t endsFromMs, endsBeforeMs;
};

std::vector<SearchRow> SearchRows() {
    auto loaderSilent = [](emu::MachineConfig& m) { m.faults.silent = true; };
    return {
        // Over USB the window probes a machine that never answers for ever.
        {"USB: a loader that never answers, given up at the bound", LinkMode::USB, loaderSilent,
         3000, false, 3000, 3150},
        {"USB: no device behind the bridge, given up at the bound", LinkMode::USB,
         SwitchedOnAfter(-1), 1000, false, 1000, 1100},
        {"COM: a loader that never answers, given up at the bound, not after two rounds",
         LinkMode::COM, loaderSilent, 3000, false, 3000, 3050},
        {"COM: a machine switched on within the bound is found", LinkMode::COM,
         SwitchedOnAfter(1500), 3000, true, 1500, 3000},
        {"USB: a machine switched on within the bound is found", LinkMode::USB,
         SwitchedOnAfter(1500), 3000, true, 1500, 3000},
        // The window's own scan gives up after two rounds of the ports,
        // about 6 s with one port that opens; without end it goes on.
        {"COM: the window's scan gives up before a late machine", LinkMode::COM,
         SwitchedOnAfter(20000), SEARCH_AS_WINDOW, false, 4000, 10000},
        {"COM: a search without end finds the late machine", LinkMode::COM,
         SwitchedOnAfter(20000), SEARCH_WITHOUT_END, true, 20000, 22000},
        {"USB: a search without end finds the late machine", LinkMode::USB,
         SwitchedOnAfter(20000), SEARCH_WITHOUT_END, true, 20000, 22000},
    };
}

class Search : public ::testing::TestWithParam<size_t> {};

TEST_P(Search, EndsAtItsBoundAsTheWindowsScanEnds) {
    const SearchRow row = SearchRows()[GetParam()];
    SCOPED_TRACE(row.name);
    emu::MachineConfig machine = Machine();
    row.machine(machine);
    Rig rig(row.mode, machine);
    rig.link.searchLimitMs = row.limitMs;
    bool found = ConnectAndIdentify(rig.link);
    EXPECT_EQ(found, row.found);
    EXPECT_GE(Ms(rig.shell.nowUs()), row.endsFromMs);
    EXPECT_LT(Ms(rig.shell.nowUs()), row.endsBeforeMs);
    if (row.found) {
        EXPECT_EQ(rig.run.machineInfo.model, machine.model);
        EXPECT_TRUE(rig.shell.boxes.empty());
    } else {
        EXPECT_EQ(rig.log(), kMsgScanTimedOut);
        EXPECT_EQ(rig.shell.boxes, std::vector<std::string>{Box(kMsgScanTimedOut)});
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Search, ::testing::Range<size_t>(0, SearchRows().size()));

// A station waits for its next machine for hours: the search rests between
// its rounds instead of trying the ports (or the bridge) as fast as they
// fail.
TEST(SearchRest, ASearchOfItsOwnRestsBetweenRounds) {
    for (LinkMode mode : {LinkMode::USB, LinkMode::COM}) {
        SCOPED_TRACE(test::ModeName(mode));
        emu::MachineConfig machine = Machine();
        SwitchedOnAfter(-1)(machine);
        // Over COM no port opens: the machine's is none of COM1 to COM255.
        Rig rig(mode, machine, 0);
        rig.link.searchLimitMs = 10000;
        EXPECT_FALSE(ConnectAndIdentify(rig.link));
        // 10 s: at most one round of the ports or one bridge call per rest
        // of 50 ms.
        size_t attempts = mode == LinkMode::USB
                              ? std::count(rig.bridge.calls.begin(), rig.bridge.calls.end(), "connect")
                              : rig.serial.opens.size() / 255;
        EXPECT_LE(attempts, 10000u / 50 + 1);
        EXPECT_GE(attempts, 3u);
    }
}

TEST(SearchStop, AStopWithinABoundedSearchEndsItWithoutAWord) {
    for (LinkMode mode : {LinkMode::USB, LinkMode::COM}) {
        SCOPED_TRACE(test::ModeName(mode));
        emu::MachineConfig machine = Machine();
        SwitchedOnAfter(-1)(machine);
        Rig rig(mode, machine);
        rig.link.searchLimitMs = 5000;
        rig.shell.at(1000000, [&rig] { rig.stop(); });
        ToggleUpgrade(rig.link);
        EXPECT_EQ(rig.log(), kMsgUpgradeStopped);
        EXPECT_TRUE(rig.shell.boxes.empty());
        EXPECT_LT(Ms(rig.shell.nowUs()), 1200u);
        rig.expectIdle();
    }
}

// The probe of a machine left on the line, in both modes.
struct PresenceRow {
    const char* name;
    std::function<void(emu::MachineConfig&)> machine;
    std::function<void(Rig&)> before;
    Presence usb, com;
};

std::vector<PresenceRow> PresenceRows() {
    auto none = [](emu::MachineConfig&) {};
    auto nothing = [](Rig&) {};
    return {
        {"an idle machine answers", none, nothing, Presence::ANSWERS, Presence::ANSWERS},
        {"a machine left on the bench after its upgrade still answers", none,
         [](Rig& r) {
             ToggleUpgrade(r.link);
             ASSERT_EQ(r.shell.texts[IDC_COUNT], "1");
             ASSERT_TRUE(r.linkEnded());
         },
         Presence::ANSWERS, Presence::ANSWERS},
        {"a loader that does not run is silent", [](emu::MachineConfig& m) { m.faults.silent = true; },
         nothing, Presence::SILENT, Presence::SILENT},
        // Over COM the port is the adapter's and stays; the bridge knows
        // when the machine behind it is gone.
        {"a machine switched off", SwitchedOnAfter(-1), nothing, Presence::NO_DEVICE,
         Presence::SILENT},
        {"the configured port does not exist", none, [](Rig& r) { r.port = "COM7"; },
         Presence::ANSWERS, Presence::NO_DEVICE},
        {"the port takes no probe", none, [](Rig& r) { r.serial.failWrites(3, true); },
         Presence::ANSWERS, Presence::NO_DEVICE},
        {"a stray answer of an earlier probe before the tag", none,
         [](Rig& r) { r.comChannel.buffer().append(reinterpret_cast<const uint8_t*>("VQ"), 2); },
         Presence::ANSWERS, Presence::ANSWERS},
    };
}

class Presences : public ::testing::TestWithParam<test::ModeAndRow> {};

TEST_P(Presences, TellWhetherTheMachineIsStillThere) {
    const LinkMode mode = std::get<0>(GetParam());
    const PresenceRow row = PresenceRows()[std::get<1>(GetParam())];
    SCOPED_TRACE(std::string(row.name) + " over " + test::ModeName(mode));
    emu::MachineConfig machine = Machine();
    row.machine(machine);
    Rig rig(mode, machine);
    row.before(rig);
    const size_t reportsBefore = rig.reports().size();
    const Presence expected = mode == LinkMode::USB ? row.usb : row.com;
    // Asked again and again, as a station asks while it waits.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ProbePresence(rig.link), expected) << i;
    // Nothing said, nothing started on the machine; the link open while
    // the machine is reachable.
    EXPECT_EQ(rig.shell.boxes.size(), 0u);
    EXPECT_EQ(rig.reports().size(), reportsBefore);
    EXPECT_EQ(rig.linkEnded(), expected == Presence::NO_DEVICE);
    EndLink(rig.link);
    EXPECT_TRUE(rig.linkEnded());
}

INSTANTIATE_TEST_SUITE_P(Rows, Presences, test::ModesAndRows(PresenceRows().size()),
                         test::ModeAndRowName);

TEST(PresenceWhile, AMachineSwitchedOffGoesSilentAndOneSwitchedOnAnswersAgain) {
    emu::MachineConfig machine = Machine();
    Rig rig(LinkMode::COM, machine);
    ASSERT_EQ(ProbePresence(rig.link), Presence::ANSWERS);
    rig.serial.machine(3)->Unplug(rig.shell.nowUs());
    EXPECT_EQ(ProbePresence(rig.link), Presence::SILENT);
    rig.serial.machine(3)->PlugIn(rig.shell.nowUs());
    EXPECT_EQ(ProbePresence(rig.link), Presence::ANSWERS);
}

// The upgrade that stops short of its update.
struct DryRunRow {
    const char* name;
    std::function<void(emu::MachineConfig&)> machine;
    std::function<void(Rig&)> before;
    bool goesIn;
    std::string log;  // the message area afterwards
    std::vector<std::string> boxes;
};

std::vector<DryRunRow> DryRunRows() {
    auto none = [](emu::MachineConfig&) {};
    auto nothing = [](Rig&) {};
    auto packageSoftware = [](const char* version) {
        return [version](Rig& r) { r.shell.texts[IDC_PACKAGE_SOFTWARE] = version; };
    };
    const std::string read = std::string(kMsgDeviceFound) + kMsgReadingInfo + kMsgInfoRead;
    return {
        {"a newer package would go in", none, nothing, true, read, {}},
        {"the same version, answered 否", none, packageSoftware("1.00"), false,
         kMsgSameVersionDeclined,
         {std::string(kAskSameVersion) + "|" + test::kCaption + "|52"}},
        {"the same version, answered 是", none,
         [](Rig& r) {
             r.shell.texts[IDC_PACKAGE_SOFTWARE] = "1.00";
             r.shell.answers = {MB_ANSWER_YES};
         },
         true, read, {std::string(kAskSameVersion) + "|" + test::kCaption + "|52"}},
        {"an older package, answered 否", none, packageSoftware("0.90"), false,
         kMsgOlderVersionDeclined,
         {std::string(kAskOlderVersion) + "|" + test::kCaption + "|52"}},
        {"another hardware version is refused", none,
         [](Rig& r) { r.shell.texts[IDC_PACKAGE_HARDWARE] = "H2"; }, false, kMsgHardwareMismatch,
         {Box(kMsgHardwareMismatch)}},
        {"another model is refused", none,
         [](Rig& r) { r.shell.texts[IDC_PACKAGE_MODEL] = "VQ-3000"; }, false, kMsgModelMismatch,
         {Box(kMsgModelMismatch)}},
        {"a stop while searching", SwitchedOnAfter(-1),
         [](Rig& r) { r.shell.at(500000, [&r] { DryRunUpgrade(r.link); }); }, false,
         kMsgUpgradeStopped, {}},
    };
}

class DryRun : public ::testing::TestWithParam<test::ModeAndRow> {};

TEST_P(DryRun, JudgesThePackageAndLeavesTheLoaderIdle) {
    const LinkMode mode = std::get<0>(GetParam());
    const DryRunRow row = DryRunRows()[std::get<1>(GetParam())];
    SCOPED_TRACE(std::string(row.name) + " over " + test::ModeName(mode));
    emu::MachineConfig machine = Machine();
    row.machine(machine);
    Rig rig(mode, machine);
    row.before(rig);
    EXPECT_EQ(DryRunUpgrade(rig.link), row.goesIn);
    EXPECT_EQ(rig.log(), row.log);
    EXPECT_EQ(rig.shell.boxes, row.boxes);
    // No start byte went out: the machine opened no update (one would end
    // with a report however it ended), and nothing was counted.
    EXPECT_TRUE(rig.reports().empty());
    EXPECT_EQ(rig.shell.texts[IDC_COUNT], "0");
    // The model detection's clean-up: the window idle, the link ended, and
    // the loader idle too.
    EXPECT_EQ(rig.shell.texts[IDC_UPGRADE], kCaptionUpgrade);
    for (int c : {IDC_OPEN, IDC_BAUD, IDC_DETECT, IDC_UPGRADE}) EXPECT_TRUE(rig.shell.enabled[c]) << c;
    EXPECT_FALSE(rig.run.OperationActive);
    EXPECT_TRUE(rig.linkEnded());
    emu::MachineLoader* loader =
        mode == LinkMode::USB ? &rig.bridge.device().loader() : rig.serial.machine(3);
    EXPECT_FALSE(loader->UpdateOpen());
    // The machine is as it was: an upgrade right after it goes through.
    if (row.goesIn) {
        rig.shell.answers = {MB_ANSWER_YES};
        ToggleUpgrade(rig.link);
        EXPECT_EQ(rig.shell.texts[IDC_COUNT], "1");
        EXPECT_TRUE(rig.received() == test::Padded(rig.image));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DryRun, test::ModesAndRows(DryRunRows().size()),
                         test::ModeAndRowName);

}  // namespace
}  // namespace mub

// What a run reports beside the window's texts: its phases in order, and
// one outcome at its end whose reason comes from the fault that caused it.
#include <functional>
#include <vector>

#include "tests/link/rig.h"

namespace mub {
namespace {

using test::Rig;

struct Heard : RunObserver {
    std::vector<RunPhase> phases;
    std::vector<RunOutcome> outcomes;
    void onPhase(RunPhase phase) override { phases.push_back(phase); }
    void onEnded(const RunOutcome& outcome) override { outcomes.push_back(outcome); }
};

using P = RunPhase;
const std::vector<RunPhase> kWholeUpgrade = {P::CONNECTING, P::IDENTIFYING, P::CHECKING,
                                             P::TRANSFERRING, P::ENDING, P::ENDED};
const std::vector<RunPhase> kUpToTheChecks = {P::CONNECTING, P::IDENTIFYING, P::CHECKING, P::ENDED};
const std::vector<RunPhase> kUpToTheBlocks = {P::CONNECTING, P::IDENTIFYING, P::CHECKING,
                                              P::TRANSFERRING, P::ENDED};

struct Row {
    const char* name;
    std::function<void(emu::MachineConfig&)> machine;
    std::function<void(Rig&)> before;
    Reason reason;
    bool answered;
    std::vector<RunPhase> phases;
    // Over COM, where it differs: an unplugged machine is only silence.
    Reason comReason = Reason::OK;
};

std::vector<Row> Rows() {
    auto none = [](emu::MachineConfig&) {};
    auto nothing = [](Rig&) {};
    return {
        {"written and confirmed", none, nothing, Reason::OK, true, kWholeUpgrade},
        {"an answer lost on the way", [](emu::MachineConfig& m) { m.faults.silentAt = {2}; },
         nothing, Reason::UNCONFIRMED, true, kWholeUpgrade},
        // The machine's line runs at 115200; the rate given is 9600, as a
        // network server's port set apart from the tool's --baud.
        {"every answer sooner than the rate given allows",
         none,
         [](Rig& r) {
             r.shell.onDelay = [&r] {
                 if (!r.run.machineInfo.softwareVersion.empty()) r.link.lineRate = 9600;
             };
         },
         Reason::LINE_RATE, true, kWholeUpgrade},
        {"the tag never echoed", [](emu::MachineConfig& m) { m.faults.wrongEchoAnswers = 10; },
         nothing, Reason::TIMEOUT, true, {P::CONNECTING, P::ENDED}},
        {"a query never answered", [](emu::MachineConfig& m) { m.faults.corruptAnswers['F'] = 4; },
         nothing, Reason::TIMEOUT, true, {P::CONNECTING, P::IDENTIFYING, P::ENDED}},
        {"hardware differs", none, [](Rig& r) { r.shell.texts[IDC_PACKAGE_HARDWARE] = "H2"; },
         Reason::REFUSED_HARDWARE, true, kUpToTheChecks},
        {"model differs", none, [](Rig& r) { r.shell.texts[IDC_PACKAGE_MODEL] = "VQ-1000"; },
         Reason::REFUSED_MODEL, true, kUpToTheChecks},
        {"same version declined", none, [](Rig& r) { r.shell.texts[IDC_PACKAGE_SOFTWARE] = "1.00"; },
         Reason::DECLINED_SAME, true, kUpToTheChecks},
        {"older version declined", [](emu::MachineConfig& m) { m.softwareVersion = "2.1"; },
         [](Rig& r) { r.shell.texts[IDC_PACKAGE_SOFTWARE] = "2.05"; }, Reason::DECLINED_OLDER,
         true, kUpToTheChecks},
        {"four failures in a row", [](emu::MachineConfig& m) { m.faults.nakAt = {2, 3, 4, 5}; },
         nothing, Reason::TIMEOUT, true, kUpToTheBlocks},
        {"CAN: the image does not fit", [](emu::MachineConfig& m) { m.flashCapacity = 256; },
         nothing, Reason::TOO_LARGE, true, kUpToTheBlocks},
        {"EOT: checksum error", [](emu::MachineConfig& m) { m.faults.eotAt = 2; }, nothing,
         Reason::CHECKSUM, true, kUpToTheBlocks},
        {"unplugged in the block phase", [](emu::MachineConfig& m) { m.faults.unplugAt = 2; },
         nothing, Reason::LINK_LOST, true, kUpToTheBlocks, Reason::TIMEOUT},
        {"nobody answers within the search", [](emu::MachineConfig& m) { m.faults.silent = true; },
         [](Rig& r) { r.link.searchLimitMs = 3000; }, Reason::NOT_FOUND, false,
         {P::CONNECTING, P::ENDED}},
        {"a stop while connecting", [](emu::MachineConfig& m) { m.faults.silent = true; },
         [](Rig& r) { r.shell.at(2000000, [&r] { ToggleUpgrade(r.link); }); }, Reason::STOPPED,
         false, {P::CONNECTING, P::ENDED}},
        {"a stop in the block phase", none,
         [](Rig& r) {
             r.image = test::Image(1000 * 128);
             r.shell.at(5000000, [&r] { ToggleUpgrade(r.link); });
         },
         Reason::STOPPED, true, kUpToTheBlocks},
    };
}

class OutcomeRows : public ::testing::TestWithParam<test::ModeAndRow> {};
class OutcomeModes : public ::testing::TestWithParam<LinkMode> {};

TEST_P(OutcomeRows, TheFaultGivesItsReason) {
    const auto [mode, index] = GetParam();
    const Row row = Rows()[index];
    SCOPED_TRACE(std::string(row.name) + " over " + test::ModeName(mode));
    emu::MachineConfig machine = test::Machine();
    row.machine(machine);
    Rig rig(mode, machine);
    Heard heard;
    rig.link.report.observer = &heard;
    row.before(rig);
    ToggleUpgrade(rig.link);
    const Reason expected =
        mode == LinkMode::COM && row.comReason != Reason::OK ? row.comReason : row.reason;
    ASSERT_EQ(heard.outcomes.size(), 1u) << "one outcome a run";
    const RunOutcome& o = heard.outcomes[0];
    EXPECT_STREQ(ReasonName(o.reason), ReasonName(expected));
    EXPECT_EQ(o.machineAnswered, row.answered);
    EXPECT_EQ(heard.phases, row.phases);
    EXPECT_EQ(o.machine.model, row.answered && row.phases.size() > 2 ? "VQ-2000" : "");
    if (o.reason == Reason::OK) {
        EXPECT_EQ(o.blocks, 4u);
        EXPECT_EQ(o.resends, 0u);
    }
}

// A detection and a dry run end in an outcome of their own.
TEST_P(OutcomeModes, DetectionAndDryRunReportTheirOutcome) {
    const struct {
        const char* name;
        std::function<void(Rig&)> before;
        std::function<void(Link&)> command;
        Reason reason;
    } rows[] = {
        {"a detection", [](Rig&) {}, [](Link& l) { DetectModel(l); }, Reason::OK},
        {"a dry run that goes in", [](Rig&) {}, [](Link& l) { DryRunUpgrade(l); }, Reason::OK},
        {"a dry run refused",
         [](Rig& r) { r.shell.texts[IDC_PACKAGE_MODEL] = "VQ-1000"; },
         [](Link& l) { DryRunUpgrade(l); }, Reason::REFUSED_MODEL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(GetParam(), test::Machine());
        Heard heard;
        rig.link.report.observer = &heard;
        row.before(rig);
        row.command(rig.link);
        ASSERT_EQ(heard.outcomes.size(), 1u);
        EXPECT_STREQ(ReasonName(heard.outcomes[0].reason), ReasonName(row.reason));
        EXPECT_TRUE(heard.outcomes[0].machineAnswered);
        EXPECT_EQ(heard.phases, kUpToTheChecks);
        EXPECT_EQ(heard.outcomes[0].machine.softwareVersion, "1.00");
    }
}

// The window's scan meets ports that are not there on its way: steps of
// the scan, no failure of a port's. A search that finds nobody is
// not_found, with no system error, and the runs after it carry none either.
TEST(OutcomeOverTheScan, PortsThatAreNotThereLeaveNoSystemError) {
    emu::MachineConfig machine = test::Machine();
    machine.faults.silent = true;
    Rig rig(LinkMode::COM, machine);
    Heard heard;
    rig.link.report.observer = &heard;
    ToggleUpgrade(rig.link);
    ASSERT_EQ(heard.outcomes.size(), 1u);
    EXPECT_STREQ(ReasonName(heard.outcomes[0].reason), "not_found");
    EXPECT_EQ(heard.outcomes[0].systemError, "");
    EXPECT_EQ(rig.serial.opens.size(), 510u) << "the scan's two rounds";

    // The machine answers now; the package is for other hardware.
    rig.serial.addMachine(3, test::Machine());
    rig.shell.texts[IDC_PACKAGE_HARDWARE] = "H2";
    ToggleUpgrade(rig.link);
    ASSERT_EQ(heard.outcomes.size(), 2u);
    EXPECT_STREQ(ReasonName(heard.outcomes[1].reason), "refused_hardware");
    EXPECT_EQ(heard.outcomes[1].systemError, "");
}

// A port that is there and cannot be opened is a failure of the port's,
// named in the record, wherever the scan meets it.
TEST(OutcomeOverTheScan, APortThatFailsToOpenIsThePortsError) {
    emu::MachineConfig machine = test::Machine();
    machine.faults.silent = true;
    Rig rig(LinkMode::COM, machine);
    rig.serial.addDeniedPort(7);
    Heard heard;
    rig.link.report.observer = &heard;
    ToggleUpgrade(rig.link);
    ASSERT_EQ(heard.outcomes.size(), 1u);
    EXPECT_STREQ(ReasonName(heard.outcomes[0].reason), "port_error");
    EXPECT_EQ(heard.outcomes[0].systemError, test::kPortDenied);
    EXPECT_EQ(rig.log(), kMsgScanTimedOut);
}

// The scan goes on past a port that another program holds and finds the
// machine on a later one: the run is the machine's, and no failure.
TEST(OutcomeOverTheScan, APortInUseIsPassedByOnTheWayToTheMachine) {
    Rig rig(LinkMode::COM, test::Machine(), 9);
    rig.serial.addDeniedPort(3);
    rig.serial.addDeniedPort(5);
    Heard heard;
    rig.link.report.observer = &heard;
    ToggleUpgrade(rig.link);
    ASSERT_EQ(heard.outcomes.size(), 1u);
    EXPECT_STREQ(ReasonName(heard.outcomes[0].reason), "ok");
    EXPECT_EQ(heard.outcomes[0].systemError, "");
    EXPECT_EQ(rig.serial.opens, (std::vector<int32_t>{3, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(rig.port, "COM9");
}

// A machine's time is its own: from its first answer, not from the start
// of a search that waited for it.
TEST_P(OutcomeModes, ElapsedTimeStartsWithTheMachinesFirstAnswer) {
    Rig rig(GetParam(), test::Machine());
    emu::MachineLoader& loader =
        GetParam() == LinkMode::USB ? rig.bridge.device().loader() : *rig.serial.machine(3);
    loader.Unplug(0);
    const uint32_t plugInMs = 5000;
    rig.shell.at(uint64_t{plugInMs} * 1000, [&] { loader.PlugIn(rig.shell.nowUs()); });
    rig.link.searchLimitMs = SEARCH_WITHOUT_END;
    Heard heard;
    rig.link.report.observer = &heard;
    ToggleUpgrade(rig.link);
    ASSERT_EQ(heard.outcomes.size(), 1u);
    const RunOutcome& o = heard.outcomes[0];
    EXPECT_STREQ(ReasonName(o.reason), "ok");
    EXPECT_GT(o.elapsedMs, 0u);
    EXPECT_LE(o.elapsedMs, rig.shell.tickCount() - plugInMs);
}

INSTANTIATE_TEST_SUITE_P(, OutcomeModes, test::BothModes(), test::ModeParamName);
INSTANTIATE_TEST_SUITE_P(, OutcomeRows, test::ModesAndRows(Rows().size()), test::ModeAndRowName);

}  // namespace
}  // namespace mub

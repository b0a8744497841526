// Sweeps over whole upgrades on the virtual clock, each checked against one
// invariant: the message area says "升级完成！" (and the count rises by
// one) if and only if the machine completed an update; a plain success only
// when that update is the package's image padded with 0xFF, and a doubt
// said whenever it is not. A stop leaves its own text alone, the link
// ended and the window idle.
//
// The stop sweep stops one small upgrade at every moment of its run, a few
// milliseconds of virtual time apart, inside every question box and in
// the half second before the last beep: by the button where it is enabled,
// by F8 where it is not, and by closing the window. The noise sweep puts
// stray bytes on the line from the machine at every rate from about one a
// frame to one a millisecond, alone and with a machine that falls silent,
// refuses or garbles its answers: every run must end within the limits.
// The drift sweep puts answer bytes where no frame accounts for them, and
// at every moment around the earliest a frame's answer can come (see
// there).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/link/rig.h"

namespace mub {
namespace {

using test::Image;
using test::Machine;
using test::ModeName;
using test::Padded;
using test::Rig;

constexpr uint64_t kStopStepUs = 1000;
// Longer than the machine's silence that ends an update the tool left open.
constexpr uint64_t kSettleUs = 6000000;

// The window closed: its handler ends the link and the process, which in a
// test is an exception that leaves every wait of the run at once.
struct WindowClosed {};
// A run that went on past what the limits allow.
struct RunTooLong {};

bool Says(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

// Lets the machine run on until every update the tool left open has ended.
void Settle(Rig& rig) {
    rig.shell.onDelay = nullptr;
    rig.shell.delay(static_cast<int32_t>(kSettleUs));
    rig.bridge.device().Sync();
}

// What is wrong with the window after a run that the operator saw to its
// end; empty when nothing is.
std::string IdleFault(Rig& rig) {
    test::FakeShell& s = rig.shell;
    if (s.texts[IDC_UPGRADE] != kCaptionUpgrade) return "1029 does not read 升级(F8)";
    if (s.texts[IDC_DETECT] != kCaptionDetect) return "1027 does not read 型号检测";
    for (int c : {IDC_OPEN, IDC_BAUD, IDC_DETECT, IDC_UPGRADE})
        if (!s.enabled[c]) return "control " + std::to_string(c) + " disabled";
    if (s.visible[IDC_PROGRESS] || s.visible[IDC_PERCENT]) return "the bar is shown";
    if (!s.clockRunning) return "the clock is stopped";
    if (rig.run.OperationActive) return "the run is still active";
    if (!rig.linkEnded()) return "the link is not ended";
    return {};
}

// The invariant over the machine's updates and the message area.
std::string VerdictFault(Rig& rig) {
    const std::string log = rig.log();
    bool said = Says(log, kMsgUpgradeDone);
    bool doubted = Says(log, kMsgBlockAnswerLost);
    int completed = 0;
    bool holdsImage = false;
    for (const auto& r : rig.reports()) {
        if (r.result != emu::UpdateResult::COMPLETED) continue;
        ++completed;
        holdsImage = r.image == Padded(rig.image);
    }
    if (completed > 1) return "the machine completed more than one update";
    if (said != (completed == 1))
        return said ? "completion said, but the machine completed no update"
                    : "the machine completed an update that was not said";
    if (said && !doubted && !holdsImage) return "a plain success over a wrong image";
    if (rig.shell.texts[IDC_COUNT] != (said ? "1" : "0"))
        return "count " + rig.shell.texts[IDC_COUNT] + " after " + (said ? "a completion" : "no completion");
    return {};
}

enum class StopBy { OPERATOR, CLOSE };

struct Scenario {
    const char* name;
    const char* machineVersion;
    const char* packageVersion;
};

const Scenario kScenarios[] = {
    {"same version, answered 是", "1.00", "1.00"},
    {"older package, answered 是", "2.1", "2.05"},
    // From the identity straight to the start byte.
    {"newer package, no question", "1.00", "2.00"},
};

// One small upgrade, with a question on the way answered 是 where the
// versions call for one.
struct QuestionRun {
    QuestionRun(LinkMode mode, const Scenario& scenario) : rig(mode, MachineOf(scenario)) {
        rig.shell.texts[IDC_PACKAGE_SOFTWARE] = scenario.packageVersion;
        rig.shell.answers = {MB_ANSWER_YES};
        // Twelve frames, the last one partly filled: some 150 ms of blocks.
        rig.image = Image(11 * 128 + 40);
    }
    static emu::MachineConfig MachineOf(const Scenario& scenario) {
        emu::MachineConfig m = Machine();
        m.softwareVersion = scenario.machineVersion;
        return m;
    }

    // The stop as the operator makes it at madeAtUs: the button while it is
    // enabled, F8 (which brings the window forward) otherwise; or the window
    // closed. A press made while the run was on is served whenever the
    // thread comes to it, after the run's end where it waited behind the
    // last beep: there it must change nothing.
    void stop(StopBy by, uint64_t madeAtUs) {
        if (!running && madeAtUs > endedAtUs) return;
        fired = true;
        if (by == StopBy::CLOSE) {
            close();
            return;
        }
        if (!running) {
            rig.stop();
            return;
        }
        if (!rig.shell.enabled[IDC_UPGRADE]) rig.shell.bringToFront();
        rig.stop();
        if (rig.run.OperationActive) return;  // nothing left to stop
        stopTaken = true;
        // From here on the window must stay as the stop left it, whatever
        // the stopped procedure does while it unwinds.
        rig.shell.onDelay = [this] {
            if (windowFault.empty()) windowFault = IdleFault(rig);
        };
    }

    // The window's close, as its handler does it: it waits for a run whose
    // end of image has gone out; otherwise it saves the count, ends the link
    // and the process, which in a test is an exception that leaves every
    // wait of the run at once.
    void close() {
        if (running && CloseMustWait(rig.run)) {
            closeWaits = true;
            return;
        }
        savedCount = rig.shell.texts[IDC_COUNT];
        closed = true;
        EndLink(rig.link);
        if (running) throw WindowClosed{};
    }

    // Runs the upgrade; false when the window was closed in it.
    bool run() {
        running = true;
        try {
            ToggleUpgrade(rig.link);
        } catch (const WindowClosed&) {
        }
        running = false;
        endedAtUs = rig.shell.nowUs();
        if (closeWaits && !closed) close();
        if (!closed && windowFault.empty()) windowFault = IdleFault(rig);
        Settle(rig);
        return !closed;
    }

    // Every broken rule, or empty.
    std::string fault(bool closedInRun) {
        std::string f = VerdictFault(rig);
        if (!f.empty()) return f;
        if (closed && savedCount != rig.shell.texts[IDC_COUNT])
            return "the close saved count " + savedCount + " before the run counted " +
                   rig.shell.texts[IDC_COUNT];
        const auto& log = rig.shell.log;
        if (std::count(log.begin(), log.end(), std::string("text 1029 ") + kCaptionStop) != 1)
            return "a press made during the run started another";
        if (!closedInRun && !windowFault.empty()) return windowFault;
        if (stopTaken && !rig.reachedSinceStop().empty())
            return "after the stop, the " + rig.reachedSinceStop();
        for (const auto& box : rig.shell.boxes)
            if (box.substr(box.size() - 3) != "|52") return "a box: " + box;
        const std::string text = rig.log();
        if (stopTaken && text != kMsgUpgradeStopped) return "the stop's text does not stand alone";
        if (!stopTaken && !closedInRun && !Says(text, kMsgUpgradeDone))
            return "no stop and no completion";
        if (Says(text, kMsgBlockAnswerLost)) return "a doubt on a clean line";
        return {};
    }

    Rig rig;
    bool running = false;
    bool fired = false;
    bool stopTaken = false;
    // The close came while the completion was still to be said; the window
    // closed, and the count it saved.
    bool closeWaits = false;
    bool closed = false;
    std::string savedCount;
    uint64_t endedAtUs = 0;
    std::string windowFault;
};

struct Sweep {
    size_t runs = 0;
    // How the runs ended: a plain completion, a completion with the doubt,
    // anything else.
    size_t done = 0, doubted = 0, other = 0;
    std::vector<std::string> faults;
    // How often each rule was broken.
    std::map<std::string, size_t> kinds;
    void check(const std::string& where, const std::string& fault) {
        ++runs;
        if (fault.empty()) return;
        faults.push_back(where + ": " + fault);
        ++kinds[fault];
    }
    void tally(const std::string& log) {
        if (!Says(log, kMsgUpgradeDone))
            ++other;
        else if (Says(log, kMsgBlockAnswerLost))
            ++doubted;
        else
            ++done;
    }
    void report(const char* name) {
        std::printf("%s: %zu runs (%zu completed, %zu completed with the doubt, %zu not), "
                    "%zu violations\n",
                    name, runs, done, doubted, other, faults.size());
        for (const auto& [fault, n] : kinds) std::printf("  %zu: %s\n", n, fault.c_str());
        for (size_t i = 0; i < faults.size() && i < 10; ++i) ADD_FAILURE() << faults[i];
    }
};

class StopSweep : public ::testing::TestWithParam<LinkMode> {};

TEST_P(StopSweep, EveryMomentEndsWithATrueVerdict) {
    const LinkMode mode = GetParam();
    Sweep sweep;
    for (const Scenario& scenario : kScenarios) {
        const std::string name = std::string(scenario.name) + " over " + ModeName(mode);
        uint64_t lengthUs = 0;
        size_t questions = 0;
        {
            QuestionRun reference(mode, scenario);
            ASSERT_TRUE(reference.run());
            lengthUs = reference.rig.shell.nowUs() - kSettleUs;
            sweep.check(name + ", no stop", reference.fault(false));
            questions = reference.rig.shell.boxes.size();
            ASSERT_LE(questions, 1u) << name;
        }
        for (StopBy by : {StopBy::OPERATOR, StopBy::CLOSE}) {
            const char* how = by == StopBy::CLOSE ? "close" : "stop";
            // Inside the question box, answered either way afterwards.
            for (int answer : {MB_ANSWER_YES, MB_ANSWER_NO}) {
                if (questions == 0) break;
                QuestionRun q(mode, scenario);
                q.rig.shell.answers = {answer};
                q.rig.shell.onBox = [&q, by] {
                    q.rig.shell.onBox = nullptr;
                    q.stop(by, q.rig.shell.nowUs());
                };
                bool closed = !q.run();
                sweep.check(name + ", " + how + " in the question box, then " +
                                (answer == MB_ANSWER_YES ? "是" : "否"),
                            q.fired ? q.fault(closed) : "the box never came");
            }
            for (uint64_t at = 0; at <= lengthUs + kStopStepUs; at += kStopStepUs) {
                QuestionRun q(mode, scenario);
                q.rig.shell.at(at, [&q, by, at] { q.stop(by, at); });
                bool closed = !q.run();
                sweep.check(name + ", " + how + " at " + std::to_string(at) + " us",
                            q.fault(closed));
                sweep.tally(q.rig.log());
            }
        }
    }
    sweep.report((std::string("stop sweep over ") + ModeName(mode)).c_str());
}

// How long a clean upgrade of the image takes on the virtual clock.
uint64_t CleanRunUs(LinkMode mode, const std::string& image) {
    Rig clean(mode, Machine());
    clean.image = image;
    ToggleUpgrade(clean.link);
    EXPECT_TRUE(Says(clean.log(), kMsgUpgradeDone));
    return clean.shell.nowUs();
}

// The upgrade by button 1029, given until boundUs on the virtual clock; then
// what is wrong with the window, and the machine left to end what the tool
// left open. Empty when nothing is wrong.
std::string RunWithin(Rig& rig, uint64_t boundUs) {
    rig.shell.onDelay = [&rig, boundUs] {
        if (rig.shell.nowUs() > boundUs) throw RunTooLong{};
    };
    try {
        ToggleUpgrade(rig.link);
    } catch (const RunTooLong&) {
        return "still running after " + std::to_string(boundUs) + " us";
    }
    std::string fault = IdleFault(rig);
    Settle(rig);
    return fault;
}

// When the transport call that the rig's bridge or line noted last as
// `call` (before the first `before`, when given) began, and when the call
// after it began.
struct CallSpan {
    uint64_t beganUs = 0, endedUs = 0;
};
CallSpan LastCall(Rig& rig, const std::string& call, const std::string& before = {}) {
    const bool usb = rig.mode == LinkMode::USB;
    const auto& calls = usb ? rig.bridge.calls : rig.serial.calls;
    const auto& times = usb ? rig.bridge.callTimesUs : rig.serial.callTimesUs;
    size_t end = calls.size();
    if (!before.empty())
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == before) {
                end = i;
                break;
            }
    CallSpan span;
    for (size_t i = 0; i < end; ++i)
        if (calls[i] == call) {
            span.beganUs = times[i];
            span.endedUs = i + 1 < times.size() ? times[i + 1] : rig.shell.nowUs();
        }
    return span;
}

class InsideACall : public ::testing::TestWithParam<LinkMode> {};

// The window closed while the end of image is being written: the close is
// served at the write's end, waits for the completion, and saves its count.
TEST_P(InsideACall, ACloseDuringTheEndOfImageSavesTheCompletionsCount) {
    const LinkMode mode = GetParam();
    const Scenario& newer = kScenarios[2];
    QuestionRun reference(mode, newer);
    ASSERT_TRUE(reference.run());
    const CallSpan end =
        LastCall(reference.rig, mode == LinkMode::USB ? "write 4" : "send 4");
    ASSERT_GT(end.beganUs, 0u);
    QuestionRun q(mode, newer);
    // The four bytes take 348 us at 115200 baud.
    const uint64_t at = end.beganUs + 100;
    q.rig.shell.at(at, [&q, at] { q.stop(StopBy::CLOSE, at); });
    q.run();
    ASSERT_TRUE(q.closed);
    EXPECT_EQ(q.savedCount, "1");
    EXPECT_EQ(q.fault(true), "");
}

// F8 pressed while the bridge reads in the wait for "C", just before the
// machine's question: the stop is served at the read's end, and the answer
// to the question does not go out after it.
TEST(InsideARead, AStopServedInItSendsNothingAfterIt) {
    QuestionRun reference(LinkMode::USB, kScenarios[2]);
    ASSERT_TRUE(reference.run());
    const std::string model = std::string("write ") +
                              std::to_string(BuildReplyFrame(Machine().model).size());
    // The read that brought the loader's first question.
    const CallSpan read = LastCall(reference.rig, "read 1", model);
    ASSERT_GT(read.endedUs, read.beganUs);
    QuestionRun q(LinkMode::USB, kScenarios[2]);
    const uint64_t at = read.endedUs - 1;
    q.rig.shell.at(at, [&q, at] { q.stop(StopBy::OPERATOR, at); });
    q.run();
    EXPECT_TRUE(q.stopTaken);
    EXPECT_EQ(q.rig.reachedSinceStop(), "");
    EXPECT_EQ(q.fault(false), "");
}

// The line's noise, at a period in microseconds, with a machine that
// misbehaves in one more way.
struct NoiseCase {
    const char* name;
    std::function<void(emu::FaultPlan&)> fault;
};

const NoiseCase kNoiseCases[] = {
    {"noise alone", [](emu::FaultPlan&) {}},
    {"falls silent", [](emu::FaultPlan& f) { f.fallSilentAt = 3; }},
    {"leaves a frame unanswered", [](emu::FaultPlan& f) { f.silentAt = {4}; }},
    {"refuses every third frame", [](emu::FaultPlan& f) { f.nakEvery = 3; }},
    {"garbles an acknowledgement", [](emu::FaultPlan& f) { f.garbleAckAt = {2}; }},
};

const uint32_t kNoisePeriodsUs[] = {1000, 1250, 1500, 2000, 2500, 3000, 4000,
                                    5000, 6000, 8000, 10000, 12000, 16000, 24000};

class NoiseSweep : public ::testing::TestWithParam<LinkMode> {};

TEST_P(NoiseSweep, EveryRunEndsWithinTheLimitsWithATrueVerdict) {
    const LinkMode mode = GetParam();
    const std::string image = Image(8 * 128 + 40);
    // A clean run's length; every failure the limits allow adds at most one
    // wait of a second for an answer, and the frame before it.
    const uint64_t boundUs = CleanRunUs(mode, image) + 11 * 1100000;

    Sweep sweep;
    for (const NoiseCase& c : kNoiseCases) {
        for (uint32_t period : kNoisePeriodsUs) {
            const std::string where = std::string(c.name) + ", a stray byte every " +
                                      std::to_string(period) + " us over " + ModeName(mode);
            emu::MachineConfig machine = Machine();
            c.fault(machine.faults);
            machine.faults.noiseEveryUs = period;
            Rig rig(mode, machine);
            rig.image = image;
            std::string fault = RunWithin(rig, boundUs);
            if (fault.empty()) fault = VerdictFault(rig);
            sweep.check(where, fault);
            sweep.tally(rig.log());
        }
    }
    sweep.report((std::string("noise sweep over ") + ModeName(mode)).c_str());
}

// How a machine behaves under the drift sweep's strays.
struct Behaviour {
    const char* name;
    std::function<void(emu::FaultPlan&)> fault;
};

const Behaviour kBehaviours[] = {
    {"a right machine", [](emu::FaultPlan&) {}},
    {"a machine that leaves frame 3 unanswered", [](emu::FaultPlan& f) { f.silentAt = {3}; }},
    {"a machine that refuses every third frame", [](emu::FaultPlan& f) { f.nakEvery = 3; }},
    {"a machine that garbles the acknowledgement of frame 2",
     [](emu::FaultPlan& f) { f.garbleAckAt = {2}; }},
    {"a machine that acknowledges frame 2 twice",
     [](emu::FaultPlan& f) { f.doubleAckAt = {2}; }},
};

// The answer bytes, the loader's requests, and a byte that means nothing.
const uint8_t kStrayBytes[] = {ACK, NAK, CAN, EOT, 'C', 'M', 0x3F};

// Where a stray byte meets frame n's answer.
struct Placement {
    const char* name;
    std::function<void(emu::FaultPlan&, int)> place;
};

const Placement kPlacements[] = {
    {"while the frame is on the line", [](emu::FaultPlan& f, int n) { f.strayDuringAt = {n}; }},
    {"just before the answer", [](emu::FaultPlan& f, int n) { f.strayAt = {n}; }},
    {"just behind the answer", [](emu::FaultPlan& f, int n) { f.strayAfterAt = {n}; }},
    {"3 ms after the answer",
     [](emu::FaultPlan& f, int n) {
         f.strayAfterAt = {n};
         f.strayAfterGapUs = 3000;
     }},
    {"in place of the answer", [](emu::FaultPlan& f, int n) { f.strayInsteadAt = {n}; }},
};

const uint32_t kDriftNoisePeriodsUs[] = {1000, 1500, 2500, 4000, 7000, 12000, 20000, 100000};

// What the drift sweep meets: the invariant, and the runs that no host can
// judge rightly, counted apart.
struct DriftSweep : Sweep {
    // A plain success over a wrong image where the machine left a frame's
    // answer out or spoilt it, and a stray answer byte came in its place as
    // late as the machine's own would have come (over USB: at any time while
    // the bridge's write held the frame, which it hands back only once the
    // frame is on the line). An answer names no frame: nothing on the line
    // tells the two apart.
    size_t unknowable = 0;
    // A completion said with the doubt where the machine completed nothing:
    // its loader never got to the blocks (the stray bytes hid a question
    // from the wait for "C"), and the line's acknowledgements answered every
    // frame. Said as a doubt, it breaks no promise of the verdict.
    size_t doubtedNothing = 0;
    void judge(const std::string& where, Rig& rig, const std::string& windowFault) {
        std::string fault = windowFault;
        if (fault.empty()) fault = VerdictFault(rig);
        if (fault == "a plain success over a wrong image" && LeftAFrameUnanswered(rig)) {
            ++unknowable;
            fault.clear();
        }
        if (fault == "completion said, but the machine completed no update" &&
            Says(rig.log(), kMsgBlockAnswerLost)) {
            ++doubtedNothing;
            fault.clear();
        }
        check(where, fault);
        tally(rig.log());
    }
    static bool LeftAFrameUnanswered(Rig& rig) {
        for (const auto& r : rig.reports())
            if (r.result == emu::UpdateResult::COMPLETED && (r.timeouts > 0 || r.garbledAcks > 0))
                return true;
        return false;
    }
};

std::string ByteName(uint8_t b) {
    switch (b) {
    case ACK: return "ACK";
    case NAK: return "NAK";
    case CAN: return "CAN";
    case EOT: return "EOT";
    default: return std::string("\"") + static_cast<char>(b) + "\"";
    }
}

class DriftSweepTest : public ::testing::TestWithParam<LinkMode> {};

// Every answer byte is accounted for. At every frame of a small upgrade, and
// against every kind of machine, one stray byte of each kind meets the
// frame's answer in each way it can; then noise of each kind runs from the
// connection's start, and from the block request. A plain "升级完成！" only
// when the machine holds the package's image, every completion of the
// machine's said, and every run ends within the limits.
TEST_P(DriftSweepTest, NoAnswerIsTakenForTheWrongFrame) {
    const LinkMode mode = GetParam();
    const std::string image = Image(4 * 128 + 40);
    const uint64_t cleanUs = CleanRunUs(mode, image);
    // Every failure that the limits allow adds at most a wait of a second
    // for an answer and the frame before it; questions that do not end add
    // sixteen waits for "C". A connection on a noisy line gives up after its
    // own limits.
    const uint64_t transferBoundUs = cleanUs + 11 * 1100000;
    const uint64_t noiseBoundUs = transferBoundUs + 16 * 2000000 + 30000000;

    DriftSweep sweep;
    // Over COM also with the listening thread's pause between deliveries,
    // in which what has arrived waits in the port, where a purge would drop
    // it unseen.
    uint64_t deliveryUs = 0;
    auto runOne = [&](const std::string& where, const emu::MachineConfig& machine,
                      uint64_t boundUs) {
        Rig rig(mode, machine);
        rig.serial.setDeliveryInterval(deliveryUs);
        rig.image = image;
        std::string fault = RunWithin(rig, boundUs);
        if (fault.rfind("still running", 0) == 0)
            sweep.check(where, fault);
        else
            sweep.judge(where, rig, fault);
    };

    const std::vector<uint64_t> deliveries =
        mode == LinkMode::COM ? std::vector<uint64_t>{0, 20000} : std::vector<uint64_t>{0};
    for (uint64_t delivery : deliveries)
    for (const Behaviour& b : kBehaviours) {
        deliveryUs = delivery;
        const std::string paced =
            delivery ? ", delivered every " + std::to_string(delivery) + " us" : "";
        for (uint8_t stray : kStrayBytes) {
            for (const Placement& p : kPlacements) {
                // Five blocks; with refusals and resends up to eight frames.
                for (int n = 1; n <= 8; ++n) {
                    emu::MachineConfig machine = Machine();
                    b.fault(machine.faults);
                    machine.faults.strayByte = stray;
                    p.place(machine.faults, n);
                    runOne(std::string(b.name) + ", " + ByteName(stray) + " " + p.name +
                               " of frame " + std::to_string(n) + " over " + ModeName(mode) +
                               paced,
                           machine, transferBoundUs);
                }
            }
            for (bool fromStart : {false, true}) {
                for (uint32_t period : kDriftNoisePeriodsUs) {
                    emu::MachineConfig machine = Machine();
                    b.fault(machine.faults);
                    machine.faults.strayByte = stray;
                    machine.faults.noiseEveryUs = period;
                    machine.faults.noiseFromStart = fromStart;
                    runOne(std::string(b.name) + ", " + ByteName(stray) + " every " +
                               std::to_string(period) + " us from " +
                               (fromStart ? "the start" : "the block request") + " over " +
                               ModeName(mode) + paced,
                           machine, noiseBoundUs);
                }
            }
        }
    }
    sweep.report((std::string("drift sweep over ") + ModeName(mode)).c_str());
    std::printf("  %zu runs that no host can judge: a stray answer in place of a missing one\n",
                sweep.unknowable);
    std::printf("  %zu completions said with the doubt where the machine completed nothing\n",
                sweep.doubtedNothing);
}

// ---- The answer's bound: a stray answer at every moment around it ----
//
// A frame's answer cannot be there before the frame and the answer byte
// have crossed the line: 134 byte times at the line's rate, 10 bits a
// byte, less 3 % for the two ends' clocks, from the moment the frame began
// to go out. The drift sweep at the bound puts one stray answer byte (ACK,
// NAK, CAN, EOT) every 0.25 ms from half the frame's time on the line to
// 1.2 times it after the frame's first byte reached the machine, in place
// of the machine's answer and beside it, at three rates, over each kind of
// line; and delays the machine's own answers across the same span and on
// to the end of the tool's wait for them. Besides the invariant: a stray
// that the tool was handed before the bound is caught (the run is no plain
// success), so is one beside the machine's answer (two answers to one
// frame) unless it is the one answer the loader may give to the end of
// image, and no answer of the machine's is ever doubted. A stray in place
// of a missing answer that came after the bound is the machine's answer
// for all the tool can tell: where that makes a plain success over a
// wrong image, the run is counted apart.

// The earliest moment after a transmission of so many bytes began to go
// out at which an answer to it can be there, in microseconds.
double EarliestAnswerUs(int32_t rate, size_t bytes) {
    return static_cast<double>(bytes + 1) * 1e7 * 0.97 / rate;
}
// A hand-over this close to the bound is on it: the tool's arithmetic in
// whole microseconds may put it on either side.
constexpr double ON_THE_BOUND_US = 2;

// A line as the answer bound meets it: a COM port whose listening thread
// hands over what came at once or in its cycles; a network serial server
// that holds each reply (0 to 200 ms: a server's packing time, a relay
// keeping Nagle's rule against a delayed acknowledgement), which only adds
// delay; the bridge, which tells no times and hands a frame's answer over
// only after its write, which holds the frame until it is on the line.
struct BoundLine {
    const char* id;
    const char* name;
    LinkMode mode;
    test::SerialKind kind;
    uint64_t deliveryUs;
    uint64_t holdUs;
};

const BoundLine kBoundLines[] = {
    {"COM", "COM", LinkMode::COM, test::SerialKind::PORT, 0, 0},
    {"COM_delivered_every_20ms", "COM delivered every 20 ms", LinkMode::COM,
     test::SerialKind::PORT, 20000, 0},
    {"network", "a network line", LinkMode::COM, test::SerialKind::NETWORK, 0, 0},
    {"network_holding_16ms", "a network line holding replies 16 ms", LinkMode::COM,
     test::SerialKind::NETWORK, 0, 16000},
    {"network_holding_50ms", "a network line holding replies 50 ms", LinkMode::COM,
     test::SerialKind::NETWORK, 0, 50000},
    {"network_holding_200ms", "a network line holding replies 200 ms", LinkMode::COM,
     test::SerialKind::NETWORK, 0, 200000},
    {"USB", "USB", LinkMode::USB, test::SerialKind::PORT, 0, 0},
};

const int32_t kBoundRates[] = {115200, 9600, 4800};
// The frames a stray meets: the first answer of a run, one amid the
// blocks, and the last before the end of image.
const int kBoundFrames[] = {1, 3, 5};
const uint8_t kStrayAnswers[] = {ACK, NAK, CAN, EOT};
constexpr uint64_t STRAY_STEP_US = 250;

int BaudIndexOf(int32_t rate) {
    for (int i = 0; i < BAUD_ITEM_COUNT; ++i)
        if (BAUD_ITEMS[i].rate == rate) return i;
    ADD_FAILURE() << "no baud item " << rate;
    return 0;
}

bool IsAnswerByte(uint8_t b) { return b == ACK || b == NAK || b == CAN || b == EOT; }

// One upgrade of five blocks over the line at the rate.
struct BoundRun {
    BoundRun(const BoundLine& line, int32_t rate, emu::MachineConfig machine)
        : line(line), rate(rate), rig(line.mode, Rated(machine, rate), 3, line.kind) {
        rig.serial.setDeliveryInterval(line.deliveryUs);
        if (line.kind == test::SerialKind::NETWORK)
            rig.serial.holdReplies(line.holdUs, test::EmulatedSerialLine::kNetworkAnswerHoldUs);
        rig.shell.baudIndex = BaudIndexOf(rate);
        rig.image = Image(4 * 128 + 40);
    }
    static emu::MachineConfig Rated(emu::MachineConfig machine, int32_t rate) {
        machine.baud = static_cast<uint32_t>(rate);
        return machine;
    }
    // What is wrong with the window or the invariant after the run; the
    // run ends within the transfer's limits, however long the answers take.
    std::string run() {
        std::string fault = RunWithin(rig, 60000000);
        return fault.empty() ? VerdictFault(rig) : fault;
    }
    // When each transmission of so many bytes began, in order.
    std::vector<uint64_t> sends(size_t bytes) {
        const bool usb = rig.mode == LinkMode::USB;
        const auto& calls = usb ? rig.bridge.calls : rig.serial.calls;
        const auto& times = usb ? rig.bridge.callTimesUs : rig.serial.callTimesUs;
        const std::string call = (usb ? "write " : "send ") + std::to_string(bytes);
        std::vector<uint64_t> at;
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == call) at.push_back(times[i]);
        return at;
    }
    const std::vector<test::HandedByte>& handed() {
        return rig.mode == LinkMode::USB ? rig.bridge.handed : rig.serial.handed;
    }
    // The first answer byte handed over after fromUs; null when none was.
    const test::HandedByte* firstAnswerAfter(uint64_t fromUs) {
        for (const test::HandedByte& h : handed())
            if (h.atUs > fromUs && IsAnswerByte(h.byte)) return &h;
        return nullptr;
    }
    // The loader's one answer to the end of image: a single ACK or NAK
    // after it, no sooner than the end and its answer can have crossed the
    // line.
    bool loaderAnsweredTheEnd() {
        const std::vector<uint64_t> blocks = sends(BLOCK_FRAME_SIZE);
        std::vector<uint64_t> ends;
        for (uint64_t at : sends(4))
            if (!blocks.empty() && at > blocks.back()) ends.push_back(at);
        if (ends.size() != 1) return false;
        std::vector<test::HandedByte> after;
        for (const test::HandedByte& h : handed())
            if (h.atUs > ends[0] && IsAnswerByte(h.byte)) after.push_back(h);
        return after.size() == 1 && (after[0].byte == ACK || after[0].byte == NAK) &&
               after[0].atUs + ON_THE_BOUND_US >= ends[0] + EarliestAnswerUs(rate, 4);
    }
    bool plain() {
        const std::string log = rig.log();
        return Says(log, kMsgUpgradeDone) && !Says(log, kMsgBlockAnswerLost);
    }

    const BoundLine& line;
    int32_t rate;
    Rig rig;
};

// The sweep's figures beyond the invariant's.
struct BoundSweep : Sweep {
    // Strays in place of an answer handed over before the bound, each of
    // which must have been caught, and those taken for the answer.
    size_t early = 0, earlyTaken = 0;
    // A plain success over a wrong image: a stray in place of a missing
    // answer, after the bound.
    size_t unknowable = 0;
    // Of those: the stray reached the tool's side of the line before the
    // bound and was handed over after it (the listening thread's pause, a
    // server's hold, the bridge's write), which is all the tool can know.
    size_t handedLate = 0;
    // Strays in place of an answer handed over on the bound itself.
    size_t onTheBound = 0;

    void report(const std::string& name) {
        Sweep::report(name.c_str());
        std::printf("  %zu strays in place of an answer handed over before the bound, %zu of "
                    "them taken for the answer\n",
                    early, earlyTaken);
        std::printf("  %zu runs that no host can tell: a stray in place of a missing answer "
                    "after the bound (%zu of them there before it, handed over after it)\n",
                    unknowable, handedLate);
        if (onTheBound) std::printf("  %zu strays handed over on the bound\n", onTheBound);
    }
};

using BoundParam = std::tuple<size_t, int32_t>;

class DriftBoundSweep : public ::testing::TestWithParam<BoundParam> {
protected:
    const BoundLine& line() const { return kBoundLines[std::get<0>(GetParam())]; }
    int32_t rate() const { return std::get<1>(GetParam()); }
    std::string over() const {
        return std::string(" over ") + line().name + " at " + std::to_string(rate());
    }
    // A byte's time on the line, as the machine keeps it.
    uint64_t byteUs() const { return (10000000ull + rate() - 1) / rate(); }
    // A block frame's time on the line.
    double frameUs() const { return BLOCK_FRAME_SIZE * 1e7 / rate(); }
};

TEST_P(DriftBoundSweep, EveryStrayBeforeTheBoundIsCaught) {
    BoundSweep sweep;
    const double wire = frameUs();
    const double bound = EarliestAnswerUs(rate(), BLOCK_FRAME_SIZE);
    for (int n : kBoundFrames)
    for (uint8_t stray : kStrayAnswers)
    for (bool instead : {true, false})
    for (uint64_t offset = static_cast<uint64_t>(std::ceil(0.5 * wire)); offset <= 1.2 * wire;
         offset += STRAY_STEP_US) {
        const std::string where = ByteName(stray) + (instead ? " in place of" : " beside") +
                                  " the answer to frame " + std::to_string(n) + ", " +
                                  std::to_string(offset) + " us after its first byte" + over();
        emu::MachineConfig machine = Machine();
        machine.faults.strayByte = stray;
        machine.faults.strayOffsetAt = {n};
        machine.faults.strayOffsetUs = static_cast<uint32_t>(offset);
        machine.faults.strayOffsetInstead = instead;
        BoundRun r(line(), rate(), machine);
        std::string fault = r.run();
        if (fault.rfind("still running", 0) != 0) {
            const std::vector<uint64_t> frames = r.sends(BLOCK_FRAME_SIZE);
            if (frames.size() < static_cast<size_t>(n)) {
                fault = "frame " + std::to_string(n) + " never went out";
            } else if (instead) {
                const uint64_t sentUs = frames[n - 1];
                const test::HandedByte* h = r.firstAnswerAfter(sentUs);
                if (!h) {
                    if (fault.empty()) fault = "the stray never reached the tool";
                } else if (h->atUs + ON_THE_BOUND_US < sentUs + bound) {
                    ++sweep.early;
                    if (r.plain()) ++sweep.earlyTaken;
                    if (fault.empty() && r.plain())
                        fault = "a stray before the bound taken for the answer";
                } else {
                    const bool onIt = h->atUs < sentUs + bound + ON_THE_BOUND_US;
                    if (onIt) ++sweep.onTheBound;
                    if (fault == "a plain success over a wrong image") {
                        // Its first byte reached the machine a byte time
                        // after it began to go out, the stray the tool's
                        // side a byte time after it went.
                        const double thereUs = static_cast<double>(2 * byteUs() + offset);
                        if (!onIt) ++sweep.unknowable;
                        if (!onIt && thereUs < bound) ++sweep.handedLate;
                        fault.clear();
                    }
                }
            } else if (fault.empty() && r.plain() && !r.loaderAnsweredTheEnd()) {
                fault = "a stray beside the machine's answer left no doubt";
            }
        }
        sweep.check(where, fault);
        sweep.tally(r.rig.log());
    }
    sweep.report("drift sweep at the bound," + over());
}

TEST_P(DriftBoundSweep, NoAnswerOfTheMachinesIsDoubted) {
    Sweep sweep;
    // The answer must be there before the tool's wait for it ends, a second
    // from the end of the frame's send: a network line's send ends at once,
    // and its server holds the answer on top.
    const bool network = line().kind == test::SerialKind::NETWORK;
    const uint64_t longestUs = uint64_t{BLOCK_REPLY_WAIT_MS} * 1000 -
                               (network ? (BLOCK_FRAME_SIZE + 1) * byteUs() : byteUs()) -
                               line().holdUs - line().deliveryUs - 5000;
    std::vector<uint64_t> delays;
    for (uint64_t d = 0; d <= 0.2 * frameUs(); d += STRAY_STEP_US) delays.push_back(d);
    for (uint64_t d = delays.back() + 5000; d < longestUs; d += 5000) delays.push_back(d);
    delays.push_back(longestUs);
    for (uint64_t delay : delays) {
        emu::MachineConfig machine = Machine();
        machine.faults.answerDelayUs = static_cast<uint32_t>(delay);
        BoundRun r(line(), rate(), machine);
        std::string fault = r.run();
        if (fault.empty() && !r.plain())
            fault = Says(r.rig.log(), kMsgBlockAnswerLost) ? "the machine's own answers doubted"
                                                           : "no completion";
        sweep.check("every answer " + std::to_string(delay) + " us after its frame" + over(), fault);
        sweep.tally(r.rig.log());
    }
    sweep.report(("the machine's answers delayed," + over()).c_str());
}

std::string BoundParamName(const ::testing::TestParamInfo<BoundParam>& info) {
    return std::string(kBoundLines[std::get<0>(info.param)].id) + "_" +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(, DriftBoundSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kBoundLines)),
                                            ::testing::ValuesIn(kBoundRates)),
                         BoundParamName);

INSTANTIATE_TEST_SUITE_P(, StopSweep, test::BothModes(), test::ModeParamName);
INSTANTIATE_TEST_SUITE_P(, InsideACall, test::BothModes(), test::ModeParamName);
INSTANTIATE_TEST_SUITE_P(, NoiseSweep, test::BothModes(), test::ModeParamName);
INSTANTIATE_TEST_SUITE_P(, DriftSweepTest, test::BothModes(), test::ModeParamName);

}  // namespace
}  // namespace mub

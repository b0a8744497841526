// libFuzzer target over the emulated machine's loader. The input is a
// machine (its speed, its time-outs, its faults) and then a script of what
// a program might do to it: bytes put on the line in chunks of any size at
// rising times, well-formed answer and block frames among them (which the
// fuzzer could hardly build itself, checksums and all), the passing of
// time, takes of what arrived, unplugging and plugging in.
//
// Whatever the script, the loader must not fault or hang, and it keeps
// the promises of its interface: its time never runs backwards, a take
// hands out no more than what has arrived, the next event lies ahead,
// every report is whole, and a program that falls silent in the middle of
// an update still gets a report out of it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "link/transfer.h"
#include "tests/fuzz/fuzz_check.h"
#include "tools/emulator/machine_loader.h"
#include "tools/emulator/machine_wire.h"

namespace {

using mub::emu::MachineConfig;
using mub::emu::MachineLoader;
using mub::emu::NEVER;
using mub::emu::UpdateReport;
using mub::emu::UpdateResult;

// A script this long already runs the loader through many updates; a cap
// keeps one input's time bounded whatever its length.
constexpr int MAX_STEPS = 4000;
// The longest pause between two steps: longer than any of the loader's
// waits that the machine below can be given, so that each can run out.
constexpr uint64_t MAX_PAUSE_US = 8000000;

MachineConfig FuzzedMachine(FuzzedDataProvider& in) {
    MachineConfig m;
    // Mostly the rates of the program's list, now and then any rate the
    // configuration accepts, 0 (no line time) among them.
    static constexpr uint32_t kRates[] = {0, 4800, 9600, 57600, 115200};
    m.baud = in.ConsumeBool() ? kRates[in.ConsumeIntegralInRange<size_t>(0, 4)]
                              : in.ConsumeIntegralInRange<uint32_t>(0, 10000000);
    m.flashCapacity = 128 * in.ConsumeIntegralInRange<uint32_t>(0, 8);
    static const char* const kQuestions[] = {"MPF", "", "M", "FPM", "MM", "X"};
    m.questions = kQuestions[in.ConsumeIntegralInRange<size_t>(0, 5)];
    m.answerTimeoutMs = in.ConsumeIntegralInRange<uint32_t>(1, 2000);
    m.answerRetries = in.ConsumeIntegralInRange<int>(0, 4);
    m.frameGapMs = in.ConsumeIntegralInRange<uint32_t>(1, 1000);
    m.abandonAfterMs = in.ConsumeIntegralInRange<uint32_t>(0, 6000);

    mub::emu::FaultPlan& f = m.faults;
    const uint32_t which = in.ConsumeIntegral<uint32_t>();
    auto frameNumber = [&in]() { return in.ConsumeIntegralInRange<int>(1, 6); };
    if (which & 1) f.nakAt.insert(frameNumber());
    if (which & 2) f.nakEvery = in.ConsumeIntegralInRange<int>(1, 4);
    if (which & 4) f.silentAt.insert(frameNumber());
    if (which & 8) f.strayAt.insert(frameNumber());
    if (which & 16) f.strayInsteadAt.insert(frameNumber());
    f.withholdBlockRequest = which & 32;
    if (which & 64) f.corruptAnswers['M'] = in.ConsumeIntegralInRange<int>(1, 3);
    f.corruptKind = static_cast<mub::emu::CorruptKind>(in.ConsumeIntegralInRange<int>(0, 2));
    if (which & 128) f.wrongProbeAnswers = in.ConsumeIntegralInRange<int>(1, 3);
    if (which & 256) f.wrongEchoAnswers = in.ConsumeIntegralInRange<int>(1, 3);
    if (which & 512) f.shortEchoAnswers = in.ConsumeIntegralInRange<int>(1, 3);
    if (which & 1024) f.canAt = frameNumber();
    if (which & 2048) f.eotAt = frameNumber();
    if (which & 4096) f.fallSilentAt = frameNumber();
    if (which & 8192) f.unplugAt = frameNumber();
    f.silent = (which & 0x30000) == 0x30000;
    f.unplugged = (which & 0xC0000) == 0xC0000;
    f.replugAfterMs = (which & 0x100000) ? in.ConsumeIntegralInRange<int64_t>(0, 3000) : -1;
    if (which & 0x200000) f.garbleAckAt.insert(frameNumber());
    if (which & 0x400000) f.garbledAck = in.ConsumeIntegral<uint8_t>();
    // Not below 50 ms: a machine fallen silent makes noise for the rest of
    // the script, hours of virtual time in which nothing need take it.
    if (which & 0x800000) f.noiseEveryUs = in.ConsumeIntegralInRange<uint32_t>(50000, 2000000);
    return m;
}

// The program's own builder, so that the frames are what the loader meets.
std::string BlockFrame(FuzzedDataProvider& in) {
    const uint8_t sequence = in.ConsumeIntegral<uint8_t>();
    return mub::BuildBlockFrame(in.ConsumeBytesAsString(mub::BLOCK_SIZE), 0, sequence);
}

void CheckReport(const UpdateReport& r, uint64_t now) {
    Check(r.image.size() == r.blocks * mub::emu::BLOCK_DATA_SIZE);
    Check(r.blocks >= 0 && r.blocks <= r.frames);
    Check(r.naks >= 0 && r.timeouts >= 0 && r.identityAnswers >= 0 && r.identityRejects >= 0);
    Check(r.garbledAcks >= 0 && r.garbledAcks <= r.blocks);
    Check(r.elapsedUs <= now);
    Check(static_cast<int>(r.result) >= 0 && r.result <= UpdateResult::UNPLUGGED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const MachineConfig machine = FuzzedMachine(in);
    uint64_t now = in.ConsumeIntegralInRange<uint64_t>(0, MAX_PAUSE_US);
    MachineLoader loader(machine, now);
    const std::string tag = machine.tag;

    uint64_t latest = loader.now();
    auto sawTime = [&]() {
        Check(loader.now() >= latest);
        latest = loader.now();
    };
    auto drainReports = [&]() {
        UpdateReport r;
        int n = 0;
        while (loader.TakeReport(&r)) {
            CheckReport(r, loader.now());
            ++n;
        }
        return n;
    };

    for (int step = 0; step < MAX_STEPS && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0:
            loader.Receive(in.ConsumeRandomLengthString(300), now);
            break;
        case 1:
            loader.Receive(BlockFrame(in), now);
            break;
        case 2:
            loader.Receive(mub::emu::MakeAnswerFrame(in.ConsumeRandomLengthString(32)), now);
            break;
        case 3: {
            static const std::string kWords[] = {
                std::string(1, static_cast<char>(mub::emu::PROBE)), tag,
                std::string(1, static_cast<char>(mub::emu::START_UPDATE)),
                std::string("\x04\x00\x00\x00", 4), "M", "P", "F",
                std::string(1, static_cast<char>(mub::emu::CAN))};
            loader.Receive(kWords[in.ConsumeIntegralInRange<size_t>(0, 7)], now);
            break;
        }
        case 4:
        case 5:
            now += in.ConsumeIntegralInRange<uint64_t>(0, MAX_PAUSE_US);
            loader.Advance(now);
            Check(loader.now() == now);
            sawTime();
            {
                const uint64_t next = loader.NextEventUs();
                Check(next == NEVER || next > loader.now());
            }
            break;
        case 6: {
            const size_t max = in.ConsumeIntegralInRange<size_t>(0, 400);
            const size_t available = loader.Available(now);
            sawTime();
            const std::string taken = loader.Take(now, max);
            Check(taken.size() <= max && taken.size() <= available);
            Check(taken.size() == std::min(max, available));
            if (available > 0) Check(loader.OutputPending() || taken.size() == available);
            break;
        }
        case 7:
            loader.DiscardArrived(now);
            sawTime();
            Check(loader.Available(now) == 0);
            break;
        case 8:
            // An earlier time counts as the latest one seen.
            loader.Advance(now - std::min<uint64_t>(now, in.ConsumeIntegral<uint32_t>()));
            Check(loader.now() == latest);
            break;
        case 9:
            loader.Unplug(now);
            sawTime();
            break;
        case 10:
            loader.PlugIn(now);
            sawTime();
            break;
        default:
            drainReports();
            break;
        }
        Check(loader.UpdateOpen() == (loader.phase() == MachineLoader::Phase::ASKING ||
                                      loader.phase() == MachineLoader::Phase::BLOCKS));
    }

    // The program falls silent: an update left open must end by itself and
    // leave its report behind.
    drainReports();
    const bool open = loader.UpdateOpen();
    const uint64_t silence =
        (static_cast<uint64_t>(machine.abandonAfterMs) + machine.answerTimeoutMs * 8ull +
         machine.frameGapMs + 1000) * 1000 + 1000;
    // Silence begins once the last byte sent has crossed the line.
    now = std::max(now, loader.InputDoneUs()) + silence;
    loader.Advance(now);
    sawTime();
    const int reports = drainReports();
    if (open && machine.abandonAfterMs != 0) Check(!loader.UpdateOpen() && reports > 0);
    return 0;
}

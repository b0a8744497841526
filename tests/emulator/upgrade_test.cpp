// Whole upgrades by the test host through the emulated bridge, on a virtual
// clock: the image arrives byte for byte, and every fault shows on the wire
// as the bytes a machine would send.
#include <gtest/gtest.h>

#include "tests/emulator/virtual_bench.h"

namespace mub::emu {
namespace {

using hosttest::Outcome;

const hosttest::Package kPackage = {"VQ-EMU", "1.0", "1.01", std::string()};

hosttest::Package WithImage(size_t length) {
    hosttest::Package p = kPackage;
    p.image = TestImage(length);
    return p;
}

TEST(EmulatorUpgrade, ImageArrivesByteForByte) {
    // 257 blocks make 258 frames: the 256th frame carries sequence 0.
    for (size_t length : {size_t(128), size_t(300), size_t(257 * 128 + 5)}) {
        VirtualBench bench(Configured({}));
        ASSERT_EQ(bench.wire.Connect(5), 0u);
        hosttest::Identity id = hosttest::ReadMachineIdentity(bench.wire, "VQ7A");
        ASSERT_EQ(id.outcome, Outcome::DONE) << hosttest::OutcomeName(id.outcome);
        EXPECT_EQ(id.model, "VQ-EMU");
        EXPECT_EQ(id.hardwareVersion, "1.0");
        EXPECT_EQ(id.softwareVersion, "1.00");

        hosttest::Package package = WithImage(length);
        hosttest::Transfer t = hosttest::SendImage(bench.wire, package);
        ASSERT_EQ(t.outcome, Outcome::DONE) << length << ": " << hosttest::OutcomeName(t.outcome);
        EXPECT_TRUE(t.blockRequest);
        EXPECT_EQ(t.questions, "MPF");
        if (t.sequences.size() >= 256) {
            EXPECT_EQ(t.sequences[255], 0);
        }

        ASSERT_EQ(bench.reports.size(), 1u) << length;
        const UpdateReport& r = bench.reports[0];
        EXPECT_EQ(r.result, UpdateResult::COMPLETED);
        EXPECT_EQ(r.image, hosttest::PaddedImage(package.image)) << length;
        EXPECT_EQ(r.blocks, int((length + 127) / 128));
        EXPECT_EQ(r.frames, r.blocks);
        EXPECT_EQ(r.naks + r.timeouts + r.sequenceErrors + r.checksumErrors, 0);
        EXPECT_EQ(r.identity, (std::map<char, std::string>{{'M', "VQ-EMU"}, {'P', "1.0"}, {'F', "1.01"}}));
        EXPECT_EQ(r.identityAnswers, 3);
    }
}

// A tag that begins with a command byte: the probe, the echo, the three
// queries and the update all get their answers at the slowest line speed
// and a fast one.
TEST(EmulatorUpgrade, TagsBeginningWithACommandByte) {
    for (const char* tag : {"MPF1", "^XYZ", "FQ7A", "PPPP"}) {
        for (int baudIndex : {0, 7}) {
            VirtualBench bench(Configured({{"tag", tag}}));
            ASSERT_EQ(bench.wire.Connect(baudIndex), 0u);
            hosttest::Identity id = hosttest::ReadMachineIdentity(bench.wire, tag);
            EXPECT_EQ(id.outcome, Outcome::DONE) << tag << ": " << hosttest::OutcomeName(id.outcome);
            EXPECT_EQ(id.probes + id.echoFailures + id.queryFailures[0] + id.queryFailures[1] +
                          id.queryFailures[2],
                      1)
                << tag << " at baud index " << baudIndex;
            EXPECT_EQ(id.model + "/" + id.hardwareVersion + "/" + id.softwareVersion,
                      "VQ-EMU/1.0/1.00")
                << tag;

            hosttest::Package package = WithImage(300);
            hosttest::Transfer t = hosttest::SendImage(bench.wire, package);
            EXPECT_EQ(t.outcome, Outcome::DONE) << tag << ": " << hosttest::OutcomeName(t.outcome);
            EXPECT_EQ(t.questions, "MPF") << tag;
            ASSERT_EQ(bench.reports.size(), 1u) << tag;
            EXPECT_EQ(bench.reports[0].result, UpdateResult::COMPLETED) << tag;
            EXPECT_EQ(bench.reports[0].image, hosttest::PaddedImage(package.image)) << tag;
        }
    }
}

TEST(EmulatorUpgrade, AsksTheConfiguredQuestions) {
    for (const char* questions : {"MPF", "F", "PM", ""}) {
        VirtualBench bench(Configured({{"questions", questions}}));
        ASSERT_EQ(bench.wire.Connect(7), 0u);
        hosttest::Transfer t = hosttest::SendImage(bench.wire, WithImage(200));
        EXPECT_EQ(t.outcome, Outcome::DONE) << questions;
        EXPECT_EQ(t.questions, questions);
        ASSERT_EQ(bench.reports.size(), 1u);
        EXPECT_EQ(bench.reports[0].identityAnswers, int(std::string(questions).size()));
    }
}

// Faults during the block phase, and a "C" that never comes. Replies: one
// character per frame sent, ACK 06, NAK 15, CAN 18, EOT 04, '-' for no
// answer.
TEST(EmulatorUpgrade, BlockFaultsByTable) {
    struct Case {
        const char* what;
        Settings settings;
        size_t blocks;
        Outcome outcome;
        std::string replies;
        std::vector<size_t> blocksSent;
        UpdateResult result;
        int kept, naks, timeouts;
        bool blockRequest;  // "C" came
        std::string other;  // what the host's polls brought that was none of the four
    } cases[] = {
        {"NAK at frame 2: block 1 again under the next sequence", {{"nak_at", "2"}}, 3,
         Outcome::DONE, "\x06\x15\x06\x06", {0, 1, 1, 2}, UpdateResult::COMPLETED, 3, 1, 0, true,
         ""},
        {"four NAKs in a row", {{"nak_at", "2,3,4,5"}}, 3, Outcome::TOO_MANY_FAILURES,
         "\x06\x15\x15\x15\x15", {0, 1, 1, 1, 1}, UpdateResult::ABANDONED, 1, 4, 0, true, ""},
        {"every third frame refused: the eleventh failure ends it", {{"nak_every", "3"}}, 30,
         Outcome::TOO_MANY_FAILURES, "", {}, UpdateResult::ABANDONED, 22, 11, 0, true, ""},
        {"no answer at frame 2: the host times out and sends block 1 again", {{"silent_at", "2"}}, 3,
         Outcome::DONE, "\x06-\x06\x06", {0, 1, 1, 2}, UpdateResult::COMPLETED, 3, 0, 1, true,
         ""},
        {"CAN at frame 2", {{"can_at", "2"}}, 3, Outcome::CAN_RECEIVED, "\x06\x18", {0, 1},
         UpdateResult::CAN_FAULT, 1, 0, 0, true, ""},
        {"EOT at frame 3", {{"eot_at", "3"}}, 4, Outcome::EOT_RECEIVED, "\x06\x06\x04", {0, 1, 2},
         UpdateResult::EOT_FAULT, 2, 0, 0, true, ""},
        {"image larger than flash", {{"flash_capacity", "256"}}, 3, Outcome::CAN_RECEIVED,
         "\x06\x06\x18", {0, 1, 2}, UpdateResult::TOO_LARGE, 2, 0, 0, true, ""},
        {"falls silent at frame 2", {{"fall_silent_at", "2"}}, 3, Outcome::TOO_MANY_FAILURES,
         "\x06----", {0, 1, 1, 1, 1}, UpdateResult::FELL_SILENT, 1, 0, 0, true, ""},
        {"unplugged at frame 2", {{"unplug_at", "2"}}, 3, Outcome::LINK_LOST, "\x06", {0, 1},
         UpdateResult::UNPLUGGED, 1, 0, 0, true, ""},
        {"no C: the host begins its blocks after its wait", {{"withhold_block_request", "1"}}, 3,
         Outcome::DONE, "\x06\x06\x06", {0, 1, 2}, UpdateResult::COMPLETED, 3, 0, 0, false, ""},
        {"no C and no questions", {{"withhold_block_request", "1"}, {"questions", ""}}, 3,
         Outcome::DONE, "\x06\x06\x06", {0, 1, 2}, UpdateResult::COMPLETED, 3, 0, 0, false, ""},
        {"a stray byte before the answer to frame 2", {{"stray_at", "2"}}, 3, Outcome::DONE,
         "\x06\x06\x06", {0, 1, 2}, UpdateResult::COMPLETED, 3, 0, 0, true, "?"},
        {"a stray byte before a NAK", {{"stray_at", "2"}, {"nak_at", "2"}}, 3, Outcome::DONE,
         "\x06\x15\x06\x06", {0, 1, 1, 2}, UpdateResult::COMPLETED, 3, 1, 0, true, "?"},
        {"a stray byte instead of the answer to frame 2: sent again", {{"stray_instead_at", "2"}},
         3, Outcome::DONE, "\x06-\x06\x06", {0, 1, 1, 2}, UpdateResult::COMPLETED, 3, 0, 1, true,
         "?"},
        {"another stray byte instead of four answers in a row",
         {{"stray_instead_at", "2,3,4,5"}, {"stray_byte", "0xA5"}}, 3, Outcome::TOO_MANY_FAILURES,
         "\x06----", {0, 1, 1, 1, 1}, UpdateResult::ABANDONED, 1, 0, 4, true, "\xA5\xA5\xA5\xA5"},
    };
    for (const Case& c : cases) {
        const MachineConfig config = Configured(c.settings);
        VirtualBench bench(config);
        ASSERT_EQ(bench.wire.Connect(5), 0u) << c.what;
        hosttest::Package package = WithImage(c.blocks * 128);
        hosttest::Transfer t = hosttest::SendImage(bench.wire, package);
        EXPECT_EQ(t.outcome, c.outcome) << c.what << ": " << hosttest::OutcomeName(t.outcome);
        if (!c.replies.empty()) {
            EXPECT_EQ(t.replies, c.replies) << c.what;
            EXPECT_EQ(t.blocksSent, c.blocksSent) << c.what;
        }
        EXPECT_EQ(t.blockRequest, c.blockRequest) << c.what;
        EXPECT_EQ(t.otherBytes, c.other) << c.what;

        // A loader left in the block phase by a host that gave up ends its
        // update when the host starts over.
        if (bench.device.loader().phase() == MachineLoader::Phase::BLOCKS) {
            ASSERT_EQ(bench.wire.Connect(5), 0u);
            hosttest::ReadMachineIdentity(bench.wire, "VQ7A");
        }
        ASSERT_FALSE(bench.reports.empty()) << c.what;
        const UpdateReport& r = bench.reports[0];
        EXPECT_EQ(r.result, c.result) << c.what << ": " << UpdateResultName(r.result);
        EXPECT_EQ(r.blocks, c.kept) << c.what;
        EXPECT_EQ(r.naks, c.naks) << c.what;
        EXPECT_EQ(r.timeouts, c.timeouts) << c.what;
        EXPECT_EQ(r.image, package.image.substr(0, size_t(c.kept) * 128)) << c.what;
    }
}

// A garbled ACK looks like no answer to the host (or like another answer):
// it sends the same block again, which the machine keeps once more, so the
// update completes with that block twice in the image.
TEST(EmulatorUpgrade, GarbledAcknowledgementsByTable) {
    struct Case {
        const char* what;
        Settings settings;
        std::string replies;
        std::vector<size_t> blocksSent;  // also the blocks of the image, in order
        std::string other;
    } cases[] = {
        {"frame 2: block 1 twice", {{"garble_ack_at", "2"}}, "\x06-\x06\x06", {0, 1, 1, 2}, "\x86"},
        {"the last block's", {{"garble_ack_at", "3"}}, "\x06\x06-\x06", {0, 1, 2, 2}, "\x86"},
        {"the resend's too: block 1 three times", {{"garble_ack_at", "2,3"}}, "\x06--\x06\x06",
         {0, 1, 1, 1, 2}, "\x86\x86"},
        {"garbled into a NAK", {{"garble_ack_at", "2"}, {"garbled_ack", "0x15"}}, "\x06\x15\x06\x06",
         {0, 1, 1, 2}, ""},
    };
    for (const Case& c : cases) {
        VirtualBench bench(Configured(c.settings));
        ASSERT_EQ(bench.wire.Connect(5), 0u) << c.what;
        hosttest::Package package = WithImage(3 * 128);
        hosttest::Transfer t = hosttest::SendImage(bench.wire, package);
        EXPECT_EQ(t.outcome, Outcome::DONE) << c.what << ": " << hosttest::OutcomeName(t.outcome);
        EXPECT_EQ(t.replies, c.replies) << c.what;
        EXPECT_EQ(t.blocksSent, c.blocksSent) << c.what;
        EXPECT_EQ(t.otherBytes, c.other) << c.what;

        ASSERT_EQ(bench.reports.size(), 1u) << c.what;
        const UpdateReport& r = bench.reports[0];
        EXPECT_EQ(r.result, UpdateResult::COMPLETED) << c.what << ": " << UpdateResultName(r.result);
        std::string image;
        for (size_t block : c.blocksSent) image += package.image.substr(block * 128, 128);
        EXPECT_EQ(r.image, image) << c.what;
        EXPECT_EQ(r.garbledAcks, int(c.blocksSent.size() - 3)) << c.what;
        EXPECT_EQ(r.naks + r.timeouts, 0) << c.what;
    }
}

// On a noisy line the host polls its way through the noise to each answer;
// the noise is there from "C" to the end, and not before nor after.
TEST(EmulatorUpgrade, NoisyLineDuringTheBlocksOnly) {
    VirtualBench bench(Configured({{"noise_every_us", "3000"}}));
    ASSERT_EQ(bench.wire.Connect(7), 0u);
    hosttest::Identity id = hosttest::ReadMachineIdentity(bench.wire, "VQ7A");
    ASSERT_EQ(id.outcome, Outcome::DONE) << hosttest::OutcomeName(id.outcome);
    EXPECT_EQ(id.probes + id.echoFailures + id.queryFailures[0], 1);

    hosttest::Package package = WithImage(20 * 128);
    hosttest::Transfer t = hosttest::SendImage(bench.wire, package);
    ASSERT_EQ(t.outcome, Outcome::DONE) << hosttest::OutcomeName(t.outcome);
    EXPECT_TRUE(t.blockRequest);
    EXPECT_EQ(t.replies, std::string(20, '\x06'));
    ASSERT_EQ(bench.reports.size(), 1u);
    EXPECT_EQ(bench.reports[0].result, UpdateResult::COMPLETED);
    EXPECT_EQ(bench.reports[0].image, package.image);
    // Twenty frames of 133 bytes at 115200 baud take 231 ms on the line:
    // about 77 periods, and no byte but the stray one.
    EXPECT_NEAR(double(t.otherBytes.size()), 77.0, 3.0);
    EXPECT_EQ(t.otherBytes, std::string(t.otherBytes.size(), '?'));

    // Idle again: a minute without a byte, and a clean connection.
    bench.clock.AdvanceUs(60000000);
    bench.device.Sync();
    EXPECT_EQ(bench.device.loader().Available(bench.clock.NowUs()), 0u);
    EXPECT_EQ(bench.device.loader().NextEventUs(), NEVER);
    id = hosttest::ReadMachineIdentity(bench.wire, "VQ7A");
    EXPECT_EQ(id.outcome, Outcome::DONE);
    EXPECT_EQ(id.probes + id.echoFailures + id.queryFailures[0], 1);
}

// A host that gives up midway and then says nothing: the update ends after
// five seconds of silence from it, longer than any of its waits, and the
// report comes out of the bridge with no further call from the host.
TEST(EmulatorUpgrade, AHostThatGivesUpAndFallsQuietLeavesAReport) {
    struct Case {
        const char* what;
        Settings settings;
        std::string replies;
    } cases[] = {
        {"four NAKs in a row", {{"nak_at", "2,3,4,5"}}, "\x06\x15\x15\x15\x15"},
        {"four frames unanswered", {{"silent_at", "2,3,4,5"}}, "\x06----"},
    };
    for (const Case& c : cases) {
        VirtualBench bench(Configured(c.settings));
        ASSERT_EQ(bench.wire.Connect(5), 0u);
        hosttest::Transfer t = hosttest::SendImage(bench.wire, WithImage(3 * 128));
        ASSERT_EQ(t.outcome, Outcome::TOO_MANY_FAILURES) << c.what;
        EXPECT_EQ(t.replies, c.replies) << c.what;

        const uint64_t quietFrom = bench.device.loader().InputDoneUs();
        bench.clock.SleepUntilUs(quietFrom + 4999999);
        bench.device.Sync();
        EXPECT_TRUE(bench.reports.empty()) << c.what;
        bench.clock.SleepUntilUs(quietFrom + 5000000);
        bench.device.Sync();
        ASSERT_EQ(bench.reports.size(), 1u) << c.what;
        EXPECT_EQ(bench.reports[0].result, UpdateResult::ABANDONED) << c.what;
        EXPECT_EQ(bench.reports[0].blocks, 1) << c.what;
        EXPECT_EQ(bench.reports[0].frames, 5) << c.what;
    }
}

// A machine that fell silent stays silent, even for probes.
TEST(EmulatorUpgrade, FallenSilentAnswersNothing) {
    VirtualBench bench(Configured({{"fall_silent_at", "1"}}));
    ASSERT_EQ(bench.wire.Connect(5), 0u);
    hosttest::Transfer t = hosttest::SendImage(bench.wire, WithImage(128));
    EXPECT_EQ(t.outcome, Outcome::TOO_MANY_FAILURES);
    EXPECT_EQ(hosttest::ReadMachineIdentity(bench.wire, "VQ7A", 5).outcome, Outcome::NO_TAG);
}

TEST(EmulatorUpgrade, IdentityFaultsByTable) {
    struct Case {
        const char* what;
        Settings settings;
        Outcome outcome;
        int probes, echoFailures;
        std::array<int, 3> queryFailures;
    } cases[] = {
        {"a silent loader never gives the tag", {{"silent", "1"}}, Outcome::NO_TAG, 100, 0, {0, 0, 0}},
        {"five wrong probe answers", {{"wrong_probe_answers", "5"}}, Outcome::DONE, 6, 0, {0, 0, 0}},
        {"nine wrong echoes", {{"wrong_echo_answers", "9"}}, Outcome::DONE, 1, 9, {0, 0, 0}},
        {"ten wrong echoes", {{"wrong_echo_answers", "10"}}, Outcome::ECHO_FAILED, 1, 10, {0, 0, 0}},
        {"nine short echoes", {{"short_echo_answers", "9"}}, Outcome::DONE, 1, 9, {0, 0, 0}},
        {"ten short echoes", {{"short_echo_answers", "10"}}, Outcome::ECHO_FAILED, 1, 10, {0, 0, 0}},
        {"three bad model answers", {{"corrupt_answers", "M:3"}}, Outcome::DONE, 1, 0, {3, 0, 0}},
        {"four bad model answers", {{"corrupt_answers", "M:4"}}, Outcome::QUERY_FAILED, 1, 0, {4, 0, 0}},
        {"bad length byte", {{"corrupt_answers", "P:2"}, {"corrupt_kind", "length"}}, Outcome::DONE,
         1, 0, {0, 2, 0}},
        {"a byte short", {{"corrupt_answers", "F:3"}, {"corrupt_kind", "short"}}, Outcome::DONE, 1, 0,
         {0, 0, 3}},
    };
    for (const Case& c : cases) {
        const MachineConfig config = Configured(c.settings);
        VirtualBench bench(config);
        ASSERT_EQ(bench.wire.Connect(5), 0u) << c.what;
        hosttest::Identity id = hosttest::ReadMachineIdentity(bench.wire, "VQ7A");
        EXPECT_EQ(id.outcome, c.outcome) << c.what << ": " << hosttest::OutcomeName(id.outcome);
        EXPECT_EQ(id.probes, c.probes) << c.what;
        EXPECT_EQ(id.echoFailures, c.echoFailures) << c.what;
        for (int q = 0; q < 3; ++q) EXPECT_EQ(id.queryFailures[q], c.queryFailures[q]) << c.what << " " << q;
        if (c.outcome == Outcome::DONE) {
            EXPECT_EQ(id.model, "VQ-EMU") << c.what;
        }
    }
}

TEST(EmulatorUpgrade, SlowLineStillFitsTheHostsTimeOuts) {
    // 4800 baud: a block frame takes 277 ms on the line.
    VirtualBench bench(Configured({}));
    ASSERT_EQ(bench.wire.Connect(0), 0u);
    EXPECT_EQ(bench.device.loader().baud(), 4800u);
    ASSERT_EQ(hosttest::ReadMachineIdentity(bench.wire, "VQ7A").outcome, Outcome::DONE);
    uint64_t start = bench.clock.NowUs();
    hosttest::Transfer t = hosttest::SendImage(bench.wire, WithImage(3 * 128));
    EXPECT_EQ(t.outcome, Outcome::DONE);
    EXPECT_EQ(t.replies, "\x06\x06\x06");
    EXPECT_GE(bench.clock.NowUs() - start, 3 * 134 * 2084u);
}

}  // namespace
}  // namespace mub::emu

// The loader on its own, fed bytes directly: what it answers, when, and
// what it makes of good and bad frames.
#include <gtest/gtest.h>

#include "tests/emulator/test_host.h"
#include "tests/emulator/virtual_bench.h"
#include "tools/emulator/machine_loader.h"

namespace mub::emu {
namespace {

using hosttest::BlockFrame;
using hosttest::IdentityFrame;

// No line time: every answer is there at once.
MachineConfig Instant(Settings settings) {
    settings.insert(settings.begin(), {"baud", "0"});
    return Configured(settings);
}

// Feeds bytes at t and returns everything the loader answers by then.
std::string Exchange(MachineLoader& loader, const std::string& bytes, uint64_t t = 0) {
    loader.Receive(bytes, t);
    return loader.Take(t);
}

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

TEST(EmulatorLoader, IdleAnswersByTable) {
    const MachineConfig config = Instant({{"model", "VQ-EMU"}, {"hardware_version", "H1"},
                                           {"software_version", "1.05"}});
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"probe", "\x7F", "VQ7A"},
        {"tag echo", "VQ7A", "VQ7A"},
        {"model", "M", IdentityFrame("VQ-EMU")},
        {"hardware version", "P", IdentityFrame("H1")},
        {"software version", "F", IdentityFrame("1.05")},
        {"CAN stays idle", "\x18\x7F", "VQ7A"},
        {"unknown bytes are ignored", "xyz\x01\x06", ""},
        {"a broken echo, then a probe", "VQ\x7F", "VQ7A"},
        {"a broken echo restarting the tag", "VVQ7A", "VQ7A"},
        {"tag in lower case is not the tag", "vq7a", ""},
        {"two commands at once", "\x7FM", "VQ7A" + IdentityFrame("VQ-EMU")},
    };
    for (const Case& c : cases) {
        MachineLoader loader(config);
        EXPECT_EQ(Exchange(loader, c.in), c.out) << c.what;
        EXPECT_EQ(loader.phase(), MachineLoader::Phase::IDLE) << c.what;
    }
}

// Tags that begin with a byte the loader also takes as a command on its
// own: every command and the echo are still answered, with or without line
// time.
TEST(EmulatorLoader, TagsBeginningWithACommandByte) {
    const std::string tags[] = {"MPF1", "^XYZ", "FQ7A", "PPPP", "MMPF", "\x7F" "ABC"};
    for (const char* baud : {"0", "4800"}) {
        for (const std::string& tag : tags) {
            const MachineConfig config =
                Configured({{"baud", baud}, {"tag", tag}, {"model", "VQ-EMU"},
                            {"hardware_version", "H1"}, {"software_version", "1.05"}});
            struct Case {
                const char* what;
                std::string in;
                std::string out;
                MachineLoader::Phase phase;
            } cases[] = {
                {"tag echo", tag, tag, MachineLoader::Phase::IDLE},
                {"probe", "\x7F", tag, MachineLoader::Phase::IDLE},
                {"model", "M", IdentityFrame("VQ-EMU"), MachineLoader::Phase::IDLE},
                {"hardware version", "P", IdentityFrame("H1"), MachineLoader::Phase::IDLE},
                {"software version", "F", IdentityFrame("1.05"), MachineLoader::Phase::IDLE},
                {"start of an update", "\x5E", "M", MachineLoader::Phase::ASKING},
            };
            for (const Case& c : cases) {
                MachineLoader loader(config);
                // Sent in one go; taken once the line has long been quiet.
                loader.Receive(c.in, 0);
                EXPECT_EQ(loader.Take(100000), c.out) << tag << ", " << baud << " baud: " << c.what;
                EXPECT_EQ(loader.phase(), c.phase) << tag << ", " << baud << " baud: " << c.what;
            }
        }
    }
}

// Only the four bytes in one go are the echo: bytes of the tag sent apart,
// or an echo that breaks off, are commands.
TEST(EmulatorLoader, TagEchoAmongCommands) {
    const MachineConfig config = Instant({{"tag", "MPF1"}, {"model", "VQ-EMU"},
                                          {"hardware_version", "H1"}, {"software_version", "1.05"}});
    const std::string m = IdentityFrame("VQ-EMU"), p = IdentityFrame("H1"), f = IdentityFrame("1.05");
    struct Case {
        const char* what;
        std::vector<std::string> writes;  // 10 ms apart
        std::string out;
    } cases[] = {
        {"the echo", {"MPF1"}, "MPF1"},
        {"the echo, then a query", {"MPF1", "M"}, "MPF1" + m},
        {"a query, then the echo", {"M", "MPF1"}, m + "MPF1"},
        {"a query right behind the echo", {"MPF1M"}, "MPF1" + m},
        {"the tag's bytes one at a time", {"M", "P", "F", "1"}, m + p + f},
        {"an echo that breaks off", {"MPX"}, m + p},
        {"an echo that starts over", {"MPMPF1"}, m + p + "MPF1"},
        {"an echo that breaks off, then a probe", {"MP\x7F"}, m + p + "MPF1"},
    };
    for (const Case& c : cases) {
        MachineLoader loader(config);
        uint64_t t = 0;
        for (const std::string& w : c.writes) {
            loader.Receive(w, t);
            t += 10000;
        }
        EXPECT_EQ(loader.Take(t + 10000), c.out) << c.what;
        EXPECT_EQ(loader.phase(), MachineLoader::Phase::IDLE) << c.what;
    }
}

// The echo faults run down over the echoes alone; a probe is always
// answered in full.
TEST(EmulatorLoader, EchoFaultsRunDown) {
    struct Case {
        const char* what;
        Settings settings;
        std::vector<std::pair<std::string, std::string>> exchanges;  // in, out
    } cases[] = {
        {"two short echoes", {{"short_echo_answers", "2"}},
         {{"VQ7A", "VQ7"}, {"\x7F", "VQ7A"}, {"VQ7A", "VQ7"}, {"VQ7A", "VQ7A"}}},
        {"a wrong echo", {{"wrong_echo_answers", "1"}}, {{"VQ7A", "VQ7a"}, {"VQ7A", "VQ7A"}}},
        {"short and wrong together", {{"short_echo_answers", "1"}, {"wrong_echo_answers", "2"}},
         {{"VQ7A", "VQ7"}, {"VQ7A", "VQ7a"}, {"VQ7A", "VQ7A"}}},
    };
    for (const Case& c : cases) {
        MachineLoader loader(Instant(c.settings));
        uint64_t t = 0;
        for (const auto& [in, out] : c.exchanges)
            EXPECT_EQ(Exchange(loader, in, t += 10000), out) << c.what;
    }
}

// Answers that do not come, and a machine that goes away at one event of
// its exchange: afterwards it hears nothing and answers nothing.
TEST(EmulatorLoader, UnansweredAndUnpluggingEvents) {
    const std::string m = IdentityFrame("VQ-EMU");
    struct Case {
        const char* what;
        Settings settings;
        std::vector<std::pair<std::string, std::string>> exchanges;  // in, out
        bool pluggedAfter;
    } cases[] = {
        {"two probes unanswered", {{"silent_answers", "probe:2"}},
         {{"\x7F", ""}, {"\x7F", ""}, {"\x7F", "VQ7A"}}, true},
        {"an echo unanswered, the probes are", {{"silent_answers", "echo"}},
         {{"\x7F", "VQ7A"}, {"VQ7A", ""}, {"VQ7A", "VQ7A"}}, true},
        {"model queries unanswered, the others not", {{"silent_answers", "M:2"}, {"model", "VQ-EMU"}},
         {{"M", ""}, {"P", IdentityFrame("1.0")}, {"M", ""}, {"M", m}}, true},
        {"unplugged at the first probe", {{"unplug_on", "probe"}}, {{"\x7F", ""}, {"\x7F", ""}}, false},
        {"unplugged at the second echo", {{"unplug_on", "echo:2"}},
         {{"VQ7A", "VQ7A"}, {"VQ7A", ""}, {"\x7F", ""}}, false},
        {"unplugged by a held byte of the tag, the bytes held after it are not heard",
         {{"unplug_on", "M"}, {"tag", "MPF1"}}, {{"MPX", ""}, {"\x7F", ""}}, false},
        {"unplugged at the start of an update", {{"unplug_on", "start"}}, {{"\x5E", ""}, {"\x7F", ""}}, false},
    };
    for (const Case& c : cases) {
        MachineLoader loader(Instant(c.settings));
        uint64_t t = 0;
        for (const auto& [in, out] : c.exchanges)
            EXPECT_EQ(Exchange(loader, in, t += 10000), out) << c.what << ": " << in;
        EXPECT_EQ(loader.plugged(), c.pluggedAfter) << c.what;
    }
}

// Unplugged by the program's answer to a question or by the end of image:
// the update ends as unplugged, without its image.
TEST(EmulatorLoader, UnpluggedInAnUpdateEndsIt) {
    for (const char* event : {"answer", "end"}) {
        MachineLoader loader(Instant({{"unplug_on", event}, {"questions", "M"}}));
        EXPECT_EQ(Exchange(loader, "\x5E", 0), "M");
        std::string after = Exchange(loader, IdentityFrame("VQ-EMU"), 10000);
        if (std::string(event) == "end") {
            EXPECT_EQ(after, "C");
            EXPECT_EQ(Exchange(loader, BlockFrame(std::string(128, 'x'), 0, 1), 20000), "\x06");
            EXPECT_TRUE(loader.plugged());
            EXPECT_EQ(Exchange(loader, Bytes({4, 0, 0, 0}), 30000), "");
        } else {
            EXPECT_EQ(after, "");
        }
        EXPECT_FALSE(loader.plugged()) << event;
        UpdateReport report;
        ASSERT_TRUE(loader.TakeReport(&report)) << event;
        EXPECT_EQ(report.result, UpdateResult::UNPLUGGED) << event;
    }
}

TEST(EmulatorLoader, AnswersWaitForTheLine) {
    // A probe (one byte in) answered by the tag (four out): the last byte is
    // there five byte times after the probe went, 10 bits a byte.
    struct Case {
        uint32_t baud;
        uint64_t byteUs;
    } cases[] = {{4800, 2084}, {9600, 1042}, {57600, 174}, {115200, 87}};
    for (const Case& c : cases) {
        MachineConfig config;
        config.baud = c.baud;
        MachineLoader loader(config);
        loader.Receive("\x7F", 0);
        EXPECT_EQ(loader.Available(2 * c.byteUs - 1), 0u) << c.baud;
        EXPECT_EQ(loader.Available(2 * c.byteUs), 1u) << c.baud;
        EXPECT_EQ(loader.Available(5 * c.byteUs - 1), 3u) << c.baud;
        EXPECT_EQ(loader.NextEventUs(), 5 * c.byteUs) << c.baud;
        EXPECT_EQ(loader.Take(5 * c.byteUs), "VQ7A") << c.baud;
    }
}

TEST(EmulatorLoader, BytesSentBackToBackQueueOnTheLine) {
    MachineConfig config;
    config.baud = 9600;
    MachineLoader loader(config);
    loader.Receive("\x7F", 0);
    loader.Receive("\x7F", 0);  // leaves after the first
    EXPECT_EQ(loader.Available(5 * 1042), 4u);
    // The second tag queues behind the first on the way back.
    EXPECT_EQ(loader.Available(9 * 1042 - 1), 7u);
    EXPECT_EQ(loader.Take(9 * 1042), "VQ7AVQ7A");
}

TEST(EmulatorLoader, AsksItsQuestionsOneAtATime) {
    MachineLoader loader(Instant({}));
    EXPECT_EQ(Exchange(loader, "\x5E"), "M");
    // Nothing more until the answer has come.
    EXPECT_EQ(loader.Take(500000), "");
    EXPECT_EQ(Exchange(loader, IdentityFrame("PKG"), 500000), "P");
    EXPECT_EQ(Exchange(loader, IdentityFrame("H9"), 500000), "F");
    EXPECT_EQ(Exchange(loader, IdentityFrame("2.00"), 500000), "C");
    EXPECT_EQ(loader.phase(), MachineLoader::Phase::BLOCKS);
    EXPECT_EQ(Exchange(loader, Bytes({4, 0, 0, 0}), 600000), "");
    UpdateReport report;
    ASSERT_TRUE(loader.TakeReport(&report));
    EXPECT_EQ(report.result, UpdateResult::COMPLETED);
    EXPECT_EQ(report.identityAnswers, 3);
    EXPECT_EQ(report.identity, (std::map<char, std::string>{{'M', "PKG"}, {'P', "H9"}, {'F', "2.00"}}));
    EXPECT_EQ(report.elapsedUs, 600000u);
}

TEST(EmulatorLoader, AsksAgainAfterABadOrMissingAnswerThenGivesUp) {
    MachineLoader loader(Instant({{"questions", "MP"}, {"answer_retries", "1"},
                                   {"answer_timeout_ms", "100"}, {"frame_gap_ms", "50"}}));
    EXPECT_EQ(Exchange(loader, "\x5E"), "M");
    std::string bad = IdentityFrame("PKG");
    bad.back() ^= 1;
    EXPECT_EQ(Exchange(loader, bad), "M");  // 1: checksum wrong
    EXPECT_EQ(Exchange(loader, IdentityFrame("PKG")), "P");
    EXPECT_EQ(loader.Take(99999), "");
    EXPECT_EQ(loader.Take(100000), "P");  // 2: no answer in time
    // 3: a block frame where an answer belongs: skipped until the line is quiet
    loader.Receive(BlockFrame("x", 0, 1), 100000);
    EXPECT_EQ(loader.Take(149999), "");
    EXPECT_EQ(loader.Take(150000), "");  // the third failure ends the update
    UpdateReport report;
    ASSERT_TRUE(loader.TakeReport(&report));
    EXPECT_EQ(report.result, UpdateResult::ANSWERS_REFUSED);
    EXPECT_EQ(report.identityAnswers, 1);
    EXPECT_EQ(report.identityRejects, 3);
    EXPECT_EQ(Exchange(loader, "\x7F", 200000), "VQ7A");
}

// After "C": one block frame of each kind, then a good frame, then the end.
TEST(EmulatorLoader, ChecksEveryBlockFrame) {
    const std::string data(128, 'D');
    std::string badComplement = BlockFrame(data, 0, 1);
    badComplement[2] = '\xFF';
    std::string badSum = BlockFrame(data, 0, 1);
    badSum[130] ^= 0x40;
    struct Case {
        const char* what;
        std::string frame;
        std::string reply;
        uint8_t nextSequence;
        int UpdateReport::*counter;
    } cases[] = {
        {"good", BlockFrame(data, 0, 1), "\x06", 2, &UpdateReport::blocks},
        {"complement wrong", badComplement, "\x15", 2, &UpdateReport::complementErrors},
        {"sequence skips one", BlockFrame(data, 0, 2), "\x15", 3, &UpdateReport::sequenceErrors},
        {"sequence repeats", BlockFrame(data, 0, 0), "\x15", 1, &UpdateReport::sequenceErrors},
        {"checksum wrong", badSum, "\x15", 2, &UpdateReport::checksumErrors},
        {"cut short", BlockFrame(data, 0, 1).substr(0, 100), "\x15", 2, &UpdateReport::truncatedFrames},
    };
    for (const Case& c : cases) {
        MachineLoader loader(Instant({{"questions", ""}}));
        ASSERT_EQ(Exchange(loader, "\x5E"), "C");
        loader.Receive(c.frame, 1000);
        EXPECT_EQ(loader.Take(1000 + 200000), c.reply) << c.what;  // after the frame gap
        std::string good(128, 'G');
        EXPECT_EQ(Exchange(loader, BlockFrame(good, 0, c.nextSequence), 300000), "\x06") << c.what;
        Exchange(loader, Bytes({4, 0, 0, 0}), 300000);
        UpdateReport report;
        ASSERT_TRUE(loader.TakeReport(&report)) << c.what;
        EXPECT_EQ(report.result, UpdateResult::COMPLETED) << c.what;
        EXPECT_EQ(report.*c.counter, c.counter == &UpdateReport::blocks ? 2 : 1) << c.what;
        EXPECT_EQ(report.image, c.reply == "\x06" ? data + good : good) << c.what;
        EXPECT_EQ(report.naks, c.reply == "\x15" ? 1 : 0) << c.what;
    }
}

// The block-phase faults on the wire: no "C" after the questions, and a
// stray byte before an answer (whichever it is) or in its place.
TEST(EmulatorLoader, WithheldRequestAndStrayBytes) {
    MachineLoader loader(Instant({{"questions", "M"}, {"withhold_block_request", "1"},
                                  {"stray_at", "1,2"}, {"nak_at", "2"}, {"stray_instead_at", "3"},
                                  {"stray_byte", "0xA5"}}));
    const std::string a(128, 'A'), b(128, 'B');
    EXPECT_EQ(Exchange(loader, "\x5E"), "M");
    EXPECT_EQ(Exchange(loader, IdentityFrame("PKG")), "");
    EXPECT_EQ(loader.phase(), MachineLoader::Phase::BLOCKS);
    EXPECT_EQ(Exchange(loader, BlockFrame(a, 0, 1)), "\xA5\x06");
    EXPECT_EQ(Exchange(loader, BlockFrame(b, 0, 2)), "\xA5\x15");
    EXPECT_EQ(Exchange(loader, BlockFrame(b, 0, 3)), "\xA5");  // neither kept nor refused
    EXPECT_EQ(Exchange(loader, BlockFrame(b, 0, 4)), "\x06");
    EXPECT_EQ(Exchange(loader, Bytes({4, 0, 0, 0})), "");
    UpdateReport report;
    ASSERT_TRUE(loader.TakeReport(&report));
    EXPECT_EQ(report.result, UpdateResult::COMPLETED);
    EXPECT_EQ(report.image, a + b);
    EXPECT_EQ(report.frames, 4);
    EXPECT_EQ(report.naks, 1);
    EXPECT_EQ(report.timeouts, 1);
}

// A garbled ACK: the block is kept all the same, and the same data under
// the next sequence number is kept again, in every update. A frame that is
// refused stays refused.
TEST(EmulatorLoader, GarbledAcknowledgementKeepsTheBlock) {
    MachineLoader loader(Instant({{"questions", ""}, {"garble_ack_at", "1,3"}}));
    const std::string a(128, 'A'), b(128, 'B');
    std::string badSum = BlockFrame(b, 0, 3);
    badSum[130] ^= 0x40;
    for (int update = 1; update <= 2; ++update) {
        ASSERT_EQ(Exchange(loader, "\x5E"), "C") << update;
        EXPECT_EQ(Exchange(loader, BlockFrame(a, 0, 1)), "\x86") << update;
        EXPECT_EQ(Exchange(loader, BlockFrame(a, 0, 2)), "\x06") << update;
        loader.Receive(badSum, 0);
        EXPECT_EQ(loader.Take(200000), "\x15") << update;
        EXPECT_EQ(Exchange(loader, BlockFrame(b, 0, 4), 200000), "\x06") << update;
        Exchange(loader, Bytes({4, 0, 0, 0}), 200000);
        UpdateReport report;
        ASSERT_TRUE(loader.TakeReport(&report)) << update;
        EXPECT_EQ(report.result, UpdateResult::COMPLETED) << update;
        EXPECT_EQ(report.image, a + a + b) << update;
        EXPECT_EQ(report.blocks, 3) << update;
        EXPECT_EQ(report.garbledAcks, 1) << update;
        EXPECT_EQ(report.naks, 1) << update;
        EXPECT_EQ(report.timeouts, 0) << update;
    }
}

using OnLine = std::vector<std::pair<uint64_t, char>>;

// What the machine puts on the line, byte by byte with its arrival time,
// up to untilUs: stepped from one NextEventUs to the next, as a transport
// that sleeps until then would.
OnLine Arrivals(MachineLoader& loader, uint64_t untilUs) {
    OnLine seen;
    for (uint64_t next = loader.NextEventUs(); next <= untilUs; next = loader.NextEventUs())
        for (char c : loader.Take(next)) seen.push_back({next, c});
    loader.Advance(untilUs);
    for (char c : loader.Take(untilUs)) seen.push_back({untilUs, c});
    return seen;
}

// Bytes every period from first on, up to and including last.
OnLine Every(uint64_t first, uint64_t last, uint64_t period, char byte) {
    OnLine bytes;
    for (uint64_t t = first; t <= last; t += period) bytes.push_back({t, byte});
    return bytes;
}

// A noisy line: nothing in idle nor while the questions are asked, a stray
// byte every period from "C" on, amid the answers; how the update ends
// decides whether the noise goes on. Unplugged and plugged in again, the
// machine is on a quiet line.
TEST(EmulatorLoader, NoiseFromTheBlockRequestUntilTheUpdateEnds) {
    constexpr uint64_t P = 3000, MINUTE = 60000000, S = MINUTE;
    struct Case {
        const char* what;
        Settings settings;
        std::string last;     // sent at S + 21 ms, after block 1 at S + 10 ms
        std::string answer;   // to it, at once
        uint64_t noiseUntil;  // from S, the noise after it (0: none)
        UpdateResult result;
    } cases[] = {
        {"the end of image", {}, std::string("\x04\0\0\0", 4), "", 0, UpdateResult::COMPLETED},
        {"a probe from a program that starts over", {}, "\x7F", "VQ7A", 0, UpdateResult::ABANDONED},
        {"the program falls quiet: given up 3.001 s after block 1", {{"abandon_after_ms", "3001"}},
         "", "", 10000 + 3001000 - 1, UpdateResult::ABANDONED},
        {"the loader falls silent at block 2", {{"fall_silent_at", "2"}},
         BlockFrame(std::string(128, 'y'), 0, 2), "", 21000 + MINUTE, UpdateResult::FELL_SILENT},
    };
    for (const Case& c : cases) {
        Settings settings = {{"questions", "M"}, {"noise_every_us", "3000"}};
        settings.insert(settings.end(), c.settings.begin(), c.settings.end());
        MachineLoader loader(Instant(settings));
        EXPECT_EQ(Arrivals(loader, S), OnLine()) << c.what << ": idle";
        EXPECT_EQ(loader.NextEventUs(), NEVER) << c.what;

        EXPECT_EQ(Exchange(loader, "\x5E", S), "M") << c.what;
        EXPECT_EQ(Arrivals(loader, S + 5000), OnLine()) << c.what << ": asking";
        EXPECT_EQ(Exchange(loader, IdentityFrame("PKG"), S + 5000), "C") << c.what;
        EXPECT_EQ(Arrivals(loader, S + 9999), OnLine({{S + 8000, '?'}})) << c.what;
        loader.Receive(BlockFrame(std::string(128, 'x'), 0, 1), S + 10000);
        EXPECT_EQ(Arrivals(loader, S + 20999),
                  OnLine({{S + 10000, '\x06'}, {S + 11000, '?'}, {S + 14000, '?'},
                         {S + 17000, '?'}, {S + 20000, '?'}}))
            << c.what;

        EXPECT_EQ(Exchange(loader, c.last, S + 21000), c.answer) << c.what;
        const OnLine noise = c.noiseUntil ? Every(S + 23000, S + c.noiseUntil, P, '?') : OnLine();
        const OnLine after = Arrivals(loader, S + 21000 + MINUTE);
        EXPECT_EQ(after.size(), noise.size()) << c.what;
        EXPECT_EQ(after, noise) << c.what;
        UpdateReport report;
        ASSERT_TRUE(loader.TakeReport(&report)) << c.what;
        EXPECT_EQ(report.result, c.result) << c.what << ": " << UpdateResultName(report.result);

        const uint64_t unplugged = S + 21000 + MINUTE;
        loader.Unplug(unplugged);
        EXPECT_EQ(Arrivals(loader, unplugged + MINUTE), OnLine()) << c.what << ": unplugged";
        loader.PlugIn(unplugged + MINUTE);
        EXPECT_EQ(Arrivals(loader, unplugged + 2 * MINUTE), OnLine()) << c.what << ": plugged in again";
        EXPECT_EQ(Exchange(loader, "\x7F", unplugged + 2 * MINUTE), "VQ7A") << c.what;
    }
}

// A noise byte that comes due while another byte is on its way follows it
// on the line.
TEST(EmulatorLoader, NoiseKeepsToTheLinesPace) {
    constexpr uint64_t P = 40000, B = 1042;  // 9600 baud
    MachineLoader loader(Configured({{"baud", "9600"}, {"questions", ""}, {"noise_every_us", "40000"}}));
    loader.Receive("\x5E", 0);
    // "C" is sent once 0x5E has crossed the line, and the noise counts from then.
    const uint64_t c = B;
    // The ACK leaves half a byte before the fifth noise byte is due.
    const uint64_t ackSent = c + 5 * P - B / 2;
    loader.Receive(BlockFrame(std::string(128, 'x'), 0, 1), ackSent - 133 * B);
    const OnLine expected = {
        {c + B, 'C'},           {c + P + B, '?'},     {c + 2 * P + B, '?'}, {c + 3 * P + B, '?'},
        {c + 4 * P + B, '?'},   {ackSent + B, '\x06'}, {ackSent + 2 * B, '?'}, {c + 6 * P + B, '?'},
    };
    EXPECT_EQ(Arrivals(loader, c + 6 * P + B), expected);
}

// A 9600 baud update without questions, started at 0, whose first frame
// (a block of "a") goes out at sentUs, once "C" has come.
MachineLoader FirstFrameAt9600(const Settings& faults, uint64_t sentUs) {
    Settings settings = {{"baud", "9600"}, {"questions", ""}};
    settings.insert(settings.end(), faults.begin(), faults.end());
    MachineLoader loader(Configured(settings));
    loader.Receive("\x5E", 0);
    EXPECT_EQ(loader.Take(sentUs), "C");
    loader.Receive(BlockFrame(std::string(128, 'a'), 0, 1), sentUs);
    return loader;
}

// Answer bytes that belong to no frame they seem to answer, on a 9600 baud
// line: frame 1 sent at 10 ms, frame 2 as soon as the answer to frame 1
// has come, the end of image as soon as the answer to frame 2 has. A byte
// due later than the next frame's answer comes after it, and one due
// after the update ended comes all the same.
TEST(EmulatorLoader, AnswerBytesBesideTheFramesOwn) {
    constexpr uint64_t B = 1042, S1 = 10000;
    constexpr uint64_t A1 = S1 + 134 * B;  // the answer to frame 1 has come
    constexpr uint64_t A2 = A1 + 134 * B;  // the answer to frame 2 has come
    constexpr uint64_t LATE = 200000;      // longer than a frame and its answer
    static_assert(A1 + LATE > A2, "the late bytes are due after the next answer");
    const char ACK = '\x06', NAK = '\x15', STRAY = '?';
    struct Case {
        const char* what;
        Settings settings;
        OnLine line;  // from frame 1 on
        int blocks, extraAnswers;
    } cases[] = {
        {"a second ACK 2 ms after the first", {{"double_ack_at", "1"}},
         {{A1, ACK}, {A1 + 2000, ACK}, {A2, ACK}}, 2, 1},
        {"a second ACK due after the next frame's answer",
         {{"double_ack_at", "1"}, {"double_ack_gap_us", "200000"}},
         {{A1, ACK}, {A2, ACK}, {A1 + LATE, ACK}}, 2, 1},
        {"the gap counts from the moment the first ACK goes, behind a stray byte",
         {{"double_ack_at", "1"}, {"stray_at", "1"}},
         {{A1, STRAY}, {A1 + B, ACK}, {A1 + B + 2000, ACK}, {A2, ACK}}, 2, 1},
        {"no second ACK behind a NAK", {{"double_ack_at", "1"}, {"nak_at", "1"}},
         {{A1, NAK}, {A2, ACK}}, 1, 0},
        {"a stray byte right behind the answer", {{"stray_after_at", "1"}},
         {{A1, ACK}, {A1 + B, STRAY}, {A2, ACK}}, 2, 0},
        {"a stray byte right behind a NAK", {{"stray_after_at", "1"}, {"nak_at", "1"}},
         {{A1, NAK}, {A1 + B, STRAY}, {A2, ACK}}, 1, 0},
        {"a stray byte due after the next frame's answer",
         {{"stray_after_at", "1"}, {"stray_after_gap_us", "200000"}},
         {{A1, ACK}, {A2, ACK}, {A1 + LATE, STRAY}}, 2, 0},
        {"a stray NAK behind the answer", {{"stray_after_at", "1"}, {"stray_byte", "0x15"}},
         {{A1, ACK}, {A1 + B, NAK}, {A2, ACK}}, 2, 1},
        {"a frame without an answer has no stray byte behind it",
         {{"stray_after_at", "1"}, {"silent_at", "1"}}, {{A2, ACK}}, 1, 0},
        // The SOH arrives one byte time after frame 1 went, the stray byte
        // one more byte time later: long before any answer.
        {"a stray byte while the frame comes in", {{"stray_during_at", "1"}},
         {{S1 + 2 * B, STRAY}, {A1, ACK}, {A2, ACK}}, 2, 0},
        {"an ACK while the frame comes in", {{"stray_during_at", "1"}, {"stray_byte", "0x06"}},
         {{S1 + 2 * B, ACK}, {A1, ACK}, {A2, ACK}}, 2, 1},
        {"a stray byte while a frame comes in that goes unanswered",
         {{"stray_during_at", "1"}, {"silent_at", "1"}}, {{S1 + 2 * B, STRAY}, {A2, ACK}}, 1, 0},
        {"a stray byte before a frame's answer, as ever", {{"stray_at", "1"}, {"stray_byte", "0x18"}},
         {{A1, '\x18'}, {A1 + B, ACK}, {A2, ACK}}, 2, 1},
        // Offsets count from the moment the SOH of frame 1 has arrived,
        // S1 + B; the stray byte is there one byte time after it went.
        {"an ACK 60 ms after the SOH, beside the answer",
         {{"stray_offset_at", "1"}, {"stray_offset_us", "60000"}, {"stray_byte", "0x06"}},
         {{S1 + 2 * B + 60000, ACK}, {A1, ACK}, {A2, ACK}}, 2, 1},
        {"an ACK 60 ms after the SOH, in place of the answer",
         {{"stray_offset_at", "1"}, {"stray_offset_us", "60000"}, {"stray_byte", "0x06"},
          {"stray_offset_instead", "1"}},
         {{S1 + 2 * B + 60000, ACK}, {A2, ACK}}, 1, 1},
        {"a stray byte due while the answer goes out comes behind it",
         {{"stray_offset_at", "1"}, {"stray_offset_us", std::to_string(132 * B + 500)}},
         {{A1, ACK}, {A1 + B, STRAY}, {A2, ACK}}, 2, 0},
        {"a stray NAK due after the next frame's answer",
         {{"stray_offset_at", "1"}, {"stray_offset_us", "300000"}, {"stray_byte", "0x15"}},
         {{A1, ACK}, {A2, ACK}, {S1 + 2 * B + 300000, NAK}}, 2, 1},
        {"every answer 50 ms after the frame was heard", {{"answer_delay_us", "50000"}},
         {{A1 + 50000, ACK}, {A2 + 50000, ACK}}, 2, 0},
        {"a delayed NAK, and a stray byte right behind it",
         {{"answer_delay_us", "50000"}, {"nak_at", "1"}, {"stray_after_at", "1"}},
         {{A1 + 50000, NAK}, {A1 + 50000 + B, STRAY}, {A2 + 50000, ACK}}, 1, 0},
        {"a second ACK counts its gap from the delayed first",
         {{"answer_delay_us", "50000"}, {"double_ack_at", "1"}},
         {{A1 + 50000, ACK}, {A1 + 52000, ACK}, {A2 + 50000, ACK}}, 2, 1},
    };
    for (const Case& c : cases) {
        MachineLoader loader = FirstFrameAt9600(c.settings, S1);
        OnLine line = Arrivals(loader, A1);
        loader.Receive(BlockFrame(std::string(128, 'b'), 0, 2), A1);
        OnLine rest = Arrivals(loader, A2);
        line.insert(line.end(), rest.begin(), rest.end());
        loader.Receive(Bytes({4, 0, 0, 0}), A2);
        rest = Arrivals(loader, A1 + 2 * LATE);
        line.insert(line.end(), rest.begin(), rest.end());
        EXPECT_EQ(line, c.line) << c.what;
        EXPECT_FALSE(loader.OutputPending()) << c.what;
        UpdateReport report;
        ASSERT_TRUE(loader.TakeReport(&report)) << c.what;
        EXPECT_EQ(report.result, UpdateResult::COMPLETED) << c.what;
        EXPECT_EQ(report.frames, 2) << c.what;
        EXPECT_EQ(report.blocks, c.blocks) << c.what;
        EXPECT_EQ(report.extraAnswers, c.extraAnswers) << c.what;
    }
}

// A loader that answers the end of image, on a 9600 baud line: the end
// goes out as soon as the answer to the one frame has come; its last byte
// arrives four byte times later, and the answer one byte time after that
// at the soonest. The update is completed however the end is answered, and
// the machine is idle for the next probe once the answers are out.
TEST(EmulatorLoader, TheEndOfImageAnswered) {
    constexpr uint64_t B = 1042, S1 = 10000;
    constexpr uint64_t A1 = S1 + 134 * B;  // the answer to the frame has come
    constexpr uint64_t END = A1 + 4 * B;   // the end has arrived
    const char ACK = '\x06', NAK = '\x15', CAN = '\x18', EOT = '\x04';
    struct Case {
        const char* what;
        Settings settings;
        OnLine line;  // after the frame's answer
        int endAnswers;
    } cases[] = {
        {"no answer by default", {}, {}, 0},
        {"one ACK, as soon as the line allows", {{"end_answer", "0x06"}}, {{END + B, ACK}}, 1},
        {"one NAK", {{"end_answer", "0x15"}}, {{END + B, NAK}}, 1},
        {"a CAN", {{"end_answer", "0x18"}}, {{END + B, CAN}}, 1},
        {"an EOT", {{"end_answer", "4"}}, {{END + B, EOT}}, 1},
        {"two ACKs back to back", {{"end_answer", "0x06"}, {"end_answer_count", "2"}},
         {{END + B, ACK}, {END + 2 * B, ACK}}, 2},
        {"one ACK 30 ms late", {{"end_answer", "0x06"}, {"end_answer_gap_us", "30000"}},
         {{END + 30000 + B, ACK}}, 1},
        {"two ACKs 10 ms apart",
         {{"end_answer", "0x06"}, {"end_answer_count", "2"}, {"end_answer_gap_us", "10000"}},
         {{END + 10000 + B, ACK}, {END + 20000 + B, ACK}}, 2},
    };
    for (const Case& c : cases) {
        MachineLoader loader = FirstFrameAt9600(c.settings, S1);
        ASSERT_EQ(Arrivals(loader, A1), (OnLine{{A1, ACK}})) << c.what;
        loader.Receive(Bytes({4, 0, 0, 0}), A1);
        EXPECT_EQ(Arrivals(loader, END + 100000), c.line) << c.what;
        EXPECT_FALSE(loader.OutputPending()) << c.what;
        UpdateReport report;
        ASSERT_TRUE(loader.TakeReport(&report)) << c.what;
        EXPECT_EQ(report.result, UpdateResult::COMPLETED) << c.what;
        EXPECT_EQ(report.blocks, 1) << c.what;
        EXPECT_EQ(report.endAnswers, c.endAnswers) << c.what;
        EXPECT_EQ(report.extraAnswers, 0) << c.what;
        loader.Receive("\x7F", END + 100000);
        EXPECT_EQ(loader.Take(END + 100000 + 6 * B), "VQ7A") << c.what;
    }
    // A machine that goes away with the end answers nothing.
    MachineLoader gone = FirstFrameAt9600({{"end_answer", "0x06"}, {"unplug_on", "end"}}, S1);
    ASSERT_EQ(Arrivals(gone, A1), (OnLine{{A1, ACK}}));
    gone.Receive(Bytes({4, 0, 0, 0}), A1);
    EXPECT_EQ(Arrivals(gone, END + 100000), OnLine());
    UpdateReport report;
    ASSERT_TRUE(gone.TakeReport(&report));
    EXPECT_EQ(report.result, UpdateResult::UNPLUGGED);
}

// A byte still to come goes with the machine that was to send it: neither
// unplugged nor at the next power-on does it arrive; until then it keeps
// an emulator that leaves after the update from leaving too soon.
TEST(EmulatorLoader, BytesStillToComeGoWithTheMachine) {
    for (const char* fault : {"double_ack_at", "stray_after_at"}) {
        MachineLoader loader(Instant({{"questions", ""}, {fault, "1"}, {"double_ack_gap_us", "5000"},
                                      {"stray_after_gap_us", "5000"}}));
        ASSERT_EQ(Exchange(loader, "\x5E"), "C");
        EXPECT_EQ(Exchange(loader, BlockFrame("x", 0, 1), 1000), "\x06") << fault;
        EXPECT_EQ(Exchange(loader, Bytes({4, 0, 0, 0}), 1000), "") << fault;
        EXPECT_TRUE(loader.OutputPending()) << fault;
        EXPECT_EQ(loader.NextEventUs(), 6000u) << fault;
        loader.Unplug(2000);
        EXPECT_FALSE(loader.OutputPending()) << fault;
        loader.PlugIn(3000);
        EXPECT_EQ(Arrivals(loader, 60000), OnLine()) << fault;
        EXPECT_EQ(Exchange(loader, "\x7F", 60000), "VQ7A") << fault;
    }
}

// A line that is never quiet: the noise runs from power-on, in idle and
// through an update alike, and on after it; it stops while unplugged and
// starts again with the next power-on. The machine answers amid it.
TEST(EmulatorLoader, NoiseFromPowerOnForTheMachinesWholeLife) {
    constexpr uint64_t P = 3000;
    MachineLoader loader(Instant({{"questions", "M"}, {"noise_every_us", "3000"},
                                  {"noise_from_start", "1"}}));
    EXPECT_EQ(Arrivals(loader, 10000), Every(P, 10000, P, '?')) << "idle";
    EXPECT_EQ(Exchange(loader, "\x7F", 10000), "VQ7A");
    EXPECT_EQ(Exchange(loader, "VQ7A", 11000), "VQ7A");
    EXPECT_EQ(Exchange(loader, "M", 11500), IdentityFrame("VQ-EMU"));
    EXPECT_EQ(Arrivals(loader, 20000), Every(12000, 20000, P, '?')) << "idle, connected";
    EXPECT_EQ(Exchange(loader, "\x5E", 20000), "M");
    EXPECT_EQ(Arrivals(loader, 25000), Every(21000, 25000, P, '?')) << "asking";
    EXPECT_EQ(Exchange(loader, IdentityFrame("PKG"), 25000), "C");
    EXPECT_EQ(Exchange(loader, BlockFrame("x", 0, 1), 25500), "\x06");
    EXPECT_EQ(Arrivals(loader, 28000), Every(27000, 28000, P, '?')) << "blocks";
    EXPECT_EQ(Exchange(loader, Bytes({4, 0, 0, 0}), 28000), "");
    UpdateReport report;
    ASSERT_TRUE(loader.TakeReport(&report));
    EXPECT_EQ(report.result, UpdateResult::COMPLETED);
    EXPECT_EQ(report.extraAnswers, 0);
    EXPECT_EQ(Arrivals(loader, 40000), Every(30000, 40000, P, '?')) << "after the update";

    loader.Unplug(40000);
    EXPECT_EQ(Arrivals(loader, 100000), OnLine()) << "unplugged";
    loader.PlugIn(100500);
    EXPECT_EQ(Arrivals(loader, 110000), Every(103500, 110000, P, '?')) << "plugged in again";

    // Switched on only later: the noise counts from then.
    MachineLoader late(Instant({{"unplugged", "1"}, {"replug_after_ms", "50"},
                                {"noise_every_us", "3000"}, {"noise_from_start", "1"}}));
    EXPECT_EQ(Arrivals(late, 60000), Every(53000, 60000, P, '?')) << "plugged in late";
}

// Questions without end: the loader asks them again from the first, the
// set time after its last question was answered, and never sends "C".
// How the update then ends is as for any other: a program that starts
// over ends it, and one that goes quiet leaves the question unanswered.
TEST(EmulatorLoader, QuestionsWithoutEnd) {
    constexpr int ROUNDS = 20;
    const std::string m = IdentityFrame("PKG"), p = IdentityFrame("H9");
    struct Case {
        const char* what;
        std::string last;      // after the rounds, at once
        std::string answer;    // to it
        uint64_t endsAfterUs;  // the update, from the last round's end
        UpdateResult result;
        int rejects;
    } cases[] = {
        // Asked again after 100 ms, then asked again each second, three times.
        {"the program goes quiet", "", "", 100000 + 4 * 1000000, UpdateResult::ANSWERS_REFUSED, 4},
        {"a probe from a program that starts over", "\x7F", "VQ7A", 0, UpdateResult::ABANDONED, 0},
    };
    for (const Case& c : cases) {
        MachineLoader loader(Instant({{"questions", "MP"}, {"repeat_questions_every_ms", "100"}}));
        EXPECT_EQ(Exchange(loader, "\x5E", 0), "M") << c.what;
        uint64_t t = 0, end = 0;  // a round's start; the last answer of the last round
        for (int round = 1; round <= ROUNDS; ++round) {
            EXPECT_EQ(Exchange(loader, m, t + 1000), "P") << c.what << ", round " << round;
            EXPECT_EQ(Exchange(loader, p, end = t + 2000), "") << c.what << ", round " << round;
            if (round == ROUNDS) break;
            EXPECT_EQ(Arrivals(loader, end + 99999), OnLine()) << c.what << ", round " << round;
            EXPECT_EQ(loader.Take(end + 100000), "M") << c.what << ", round " << round;
            t = end + 100000;
        }
        EXPECT_EQ(loader.phase(), MachineLoader::Phase::ASKING) << c.what;
        EXPECT_EQ(Exchange(loader, c.last, end), c.answer) << c.what;
        UpdateReport report;
        if (c.endsAfterUs > 0) {
            loader.Advance(end + c.endsAfterUs - 1);
            EXPECT_FALSE(loader.TakeReport(&report)) << c.what;
        }
        loader.Advance(end + c.endsAfterUs);
        ASSERT_TRUE(loader.TakeReport(&report)) << c.what;
        EXPECT_EQ(report.result, c.result) << c.what << ": " << UpdateResultName(report.result);
        EXPECT_EQ(report.identityAnswers, 2 * ROUNDS) << c.what;
        EXPECT_EQ(report.identityRejects, c.rejects) << c.what;
        EXPECT_EQ(report.identity, (std::map<char, std::string>{{'M', "PKG"}, {'P', "H9"}}))
            << c.what;
    }
}

TEST(EmulatorLoader, SequenceWrapsFrom255To0) {
    MachineLoader loader(Instant({{"questions", ""}}));
    ASSERT_EQ(Exchange(loader, "\x5E"), "C");
    std::string replies;
    for (int n = 0; n < 257; ++n) replies += Exchange(loader, BlockFrame(std::string(), 0, uint8_t(n + 1)));
    EXPECT_EQ(replies, std::string(257, '\x06'));
}

TEST(EmulatorLoader, AnythingElseEndsAnUpdateAndCountsAsIdle) {
    for (const char* in : {"\x7F", "VQ7A"}) {
        MachineLoader loader(Instant({{"questions", ""}}));
        ASSERT_EQ(Exchange(loader, "\x5E"), "C");
        EXPECT_EQ(Exchange(loader, BlockFrame("abc", 0, 1)), "\x06");
        EXPECT_EQ(Exchange(loader, in), "VQ7A");
        UpdateReport report;
        ASSERT_TRUE(loader.TakeReport(&report));
        EXPECT_EQ(report.result, UpdateResult::ABANDONED);
        EXPECT_EQ(report.blocks, 1);
    }
}

// A program that goes quiet midway has given up: the update ends after the
// configured silence from the program, wherever it stood, and the machine
// is idle again. A program that keeps talking keeps it open.
TEST(EmulatorLoader, SilenceFromTheProgramEndsAnUpdate) {
    const std::string data(128, 'D');
    struct Case {
        const char* what;
        std::vector<std::string> writes;  // 2 s apart, from 0x5E on
        int blocks;
    } cases[] = {
        {"waiting for an answer to its question", {"\x5E"}, 0},
        {"after C", {"\x5E", IdentityFrame("PKG")}, 0},
        {"after a block", {"\x5E", IdentityFrame("PKG"), BlockFrame(data, 0, 1)}, 1},
        {"after a block cut short",
         {"\x5E", IdentityFrame("PKG"), BlockFrame(data, 0, 1).substr(0, 50)}, 0},
        {"after half the end of image", {"\x5E", IdentityFrame("PKG"), Bytes({4, 0})}, 0},
    };
    for (const Case& c : cases) {
        MachineLoader loader(Instant({{"questions", "M"}, {"answer_timeout_ms", "600000"},
                                      {"abandon_after_ms", "3000"}}));
        uint64_t t = 0;
        for (const std::string& w : c.writes) {
            loader.Receive(w, t);
            t += 2000000;
        }
        const uint64_t lastWrite = t - 2000000;
        UpdateReport report;
        loader.Advance(lastWrite + 2999999);
        EXPECT_FALSE(loader.TakeReport(&report)) << c.what;
        EXPECT_EQ(loader.NextEventUs(), lastWrite + 3000000) << c.what;
        loader.Advance(lastWrite + 3000000);
        ASSERT_TRUE(loader.TakeReport(&report)) << c.what;
        EXPECT_EQ(report.result, UpdateResult::ABANDONED) << c.what;
        EXPECT_EQ(report.blocks, c.blocks) << c.what;
        EXPECT_EQ(report.elapsedUs, lastWrite + 3000000) << c.what;
        EXPECT_EQ(loader.NextEventUs(), NEVER) << c.what;
        loader.DiscardArrived(lastWrite + 3000000);
        EXPECT_EQ(Exchange(loader, "\x7F", lastWrite + 3000000), "VQ7A") << c.what;
    }
}

TEST(EmulatorLoader, AnUpdateStaysOpenWhileTheProgramTalksOrWithoutALimit) {
    for (const char* limit : {"3000", "0"}) {
        MachineLoader loader(Instant({{"questions", ""}, {"abandon_after_ms", limit}}));
        ASSERT_EQ(Exchange(loader, "\x5E"), "C");
        // Blocks 2.9 s apart, then a long pause before the end only when
        // there is no limit.
        std::string replies;
        for (int n = 1; n <= 4; ++n)
            replies += Exchange(loader, BlockFrame("x", 0, uint8_t(n)), n * 2900000);
        EXPECT_EQ(replies, "\x06\x06\x06\x06") << limit;
        uint64_t end = std::string(limit) == "0" ? 3600000000 : 4 * 2900000 + 2999999;
        Exchange(loader, Bytes({4, 0, 0, 0}), end);
        UpdateReport report;
        ASSERT_TRUE(loader.TakeReport(&report)) << limit;
        EXPECT_EQ(report.result, UpdateResult::COMPLETED) << limit;
        EXPECT_EQ(report.blocks, 4) << limit;
    }
}

TEST(EmulatorLoader, DiscardsOnlyWhatHasArrived) {
    MachineConfig config;
    config.baud = 4800;  // 2084 us a byte
    MachineLoader loader(config);
    loader.Receive("\x7F", 0);
    loader.DiscardArrived(3 * 2084);  // "VQ" are there, "7A" still on the line
    EXPECT_EQ(loader.Take(10 * 2084), "7A");
}

TEST(EmulatorLoader, UnpluggedItHearsNothingAndComesBackFresh) {
    MachineLoader loader(Instant({{"unplugged", "1"}, {"replug_after_ms", "10"}}));
    EXPECT_FALSE(loader.plugged());
    EXPECT_EQ(Exchange(loader, "\x7F", 0), "");
    EXPECT_EQ(loader.NextEventUs(), 10000u);
    loader.Advance(10000);
    EXPECT_TRUE(loader.plugged());
    EXPECT_EQ(Exchange(loader, "\x5E", 10000), "M");
    loader.Unplug(20000);
    UpdateReport report;
    ASSERT_TRUE(loader.TakeReport(&report));
    EXPECT_EQ(report.result, UpdateResult::UNPLUGGED);
    loader.PlugIn(20001);  // by hand, before the replug time
    EXPECT_EQ(loader.phase(), MachineLoader::Phase::IDLE);
    EXPECT_EQ(Exchange(loader, "\x7F", 20001), "VQ7A");
}

}  // namespace
}  // namespace mub::emu

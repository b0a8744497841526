/*
 * Checks how the emulator's configuration text becomes a MachineConfig, and which texts are
 * refused. One table pairs a sample line for each setting with a predicate on the parsed result.
 * It is walked twice, once through the parser and once against the README and the example file, so
 * a new row is held to both. The remaining tests cover the second spelling of keys, refusals that
 * name their line, text encoding, the example file itself and output paths. They share no state
 * but the constant table: each test parses into configurations of its own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "tools/emulator/machine_config.h"
#include "base/text_codec.h"

namespace mub::emu {
namespace {

// One line for every setting, and what it makes of the configuration.
const struct KeyCase {
    // A complete setting as it would stand in a file. The documentation test takes the part before
    // the first '=' as the key, so a key may have several rows, as "questions" and "stray_byte"
    // do.
    const char* line;
    // Gets the configuration after this one line was parsed into a fresh MachineConfig. A row
    // proves something only if its value differs from the field's default; otherwise it would hold
    // even for a line that set nothing.
    std::function<bool(const MachineConfig&)> holds;
} kEveryKey[] = {
    {"tag=AB12", [](const MachineConfig& c) { return c.tag == "AB12"; }},
    {"model=X-9", [](const MachineConfig& c) { return c.model == "X-9"; }},
    {"hardware_version=H2", [](const MachineConfig& c) { return c.hardwareVersion == "H2"; }},
    {"software_version=3.1", [](const MachineConfig& c) { return c.softwareVersion == "3.1"; }},
    {"flash_capacity=64K", [](const MachineConfig& c) { return c.flashCapacity == 65536; }},
    {"questions=FM", [](const MachineConfig& c) { return c.questions == "FM"; }},
    {"questions=", [](const MachineConfig& c) { return c.questions.empty(); }},
    {"baud=4800", [](const MachineConfig& c) { return c.baud == 4800; }},
    {"answer_timeout_ms=50", [](const MachineConfig& c) { return c.answerTimeoutMs == 50; }},
    {"answer_retries=0", [](const MachineConfig& c) { return c.answerRetries == 0; }},
    {"frame_gap_ms=30", [](const MachineConfig& c) { return c.frameGapMs == 30; }},
    {"abandon_after_ms=0", [](const MachineConfig& c) { return c.abandonAfterMs == 0; }},
    {"abandon_after_ms=8000", [](const MachineConfig& c) { return c.abandonAfterMs == 8000; }},
    {"nak_at=3, 7,12", [](const MachineConfig& c) { return c.faults.nakAt == std::set<int>{3, 7, 12}; }},
    {"nak_every=4", [](const MachineConfig& c) { return c.faults.nakEvery == 4; }},
    {"silent_at=2", [](const MachineConfig& c) { return c.faults.silentAt == std::set<int>{2}; }},
    {"stray_at=2,5", [](const MachineConfig& c) { return c.faults.strayAt == std::set<int>{2, 5}; }},
    {"stray_instead_at=4",
     [](const MachineConfig& c) { return c.faults.strayInsteadAt == std::set<int>{4}; }},
    {"double_ack_at=1,4",
     [](const MachineConfig& c) { return c.faults.doubleAckAt == std::set<int>{1, 4}; }},
    {"double_ack_gap_us=0", [](const MachineConfig& c) { return c.faults.doubleAckGapUs == 0; }},
    {"double_ack_gap_us=150000",
     [](const MachineConfig& c) { return c.faults.doubleAckGapUs == 150000; }},
    {"stray_after_at=3", [](const MachineConfig& c) { return c.faults.strayAfterAt == std::set<int>{3}; }},
    {"stray_after_gap_us=30000",
     [](const MachineConfig& c) { return c.faults.strayAfterGapUs == 30000; }},
    {"stray_during_at=2,9",
     [](const MachineConfig& c) { return c.faults.strayDuringAt == std::set<int>{2, 9}; }},
    {"stray_offset_at=3,6",
     [](const MachineConfig& c) { return c.faults.strayOffsetAt == std::set<int>{3, 6}; }},
    {"stray_offset_us=10250", [](const MachineConfig& c) { return c.faults.strayOffsetUs == 10250; }},
    {"stray_offset_instead=1", [](const MachineConfig& c) { return c.faults.strayOffsetInstead; }},
    {"answer_delay_us=500000",
     [](const MachineConfig& c) { return c.faults.answerDelayUs == 500000; }},
    {"stray_byte=0xA5", [](const MachineConfig& c) { return c.faults.strayByte == 0xA5; }},
    {"stray_byte=7", [](const MachineConfig& c) { return c.faults.strayByte == 7; }},
    {"garble_ack_at=3,7",
     [](const MachineConfig& c) { return c.faults.garbleAckAt == std::set<int>{3, 7}; }},
    {"garbled_ack=0x15", [](const MachineConfig& c) { return c.faults.garbledAck == 0x15; }},
    {"garbled_ack=134", [](const MachineConfig& c) { return c.faults.garbledAck == 0x86; }},
    {"end_answer=0x06", [](const MachineConfig& c) { return c.faults.endAnswer == 0x06; }},
    {"end_answer=0", [](const MachineConfig& c) { return c.faults.endAnswer == 0; }},
    {"end_answer_count=2", [](const MachineConfig& c) { return c.faults.endAnswerCount == 2; }},
    {"end_answer_gap_us=10000",
     [](const MachineConfig& c) { return c.faults.endAnswerGapUs == 10000; }},
    {"noise_every_us=3000", [](const MachineConfig& c) { return c.faults.noiseEveryUs == 3000; }},
    {"noise_every_us=4294967295",
     [](const MachineConfig& c) { return c.faults.noiseEveryUs == 4294967295u; }},
    {"noise_from_start=yes", [](const MachineConfig& c) { return c.faults.noiseFromStart; }},
    {"repeat_questions_every_ms=250",
     [](const MachineConfig& c) { return c.faults.repeatQuestionsEveryMs == 250; }},
    {"withhold_block_request=1",
     [](const MachineConfig& c) { return c.faults.withholdBlockRequest; }},
    {"corrupt_answers=M:3,F", [](const MachineConfig& c) {
         // An entry without a count means once: "M:3,F" gives M three times and F one time.
         // Comparing the whole map also catches an entry too many.
         return c.faults.corruptAnswers == std::map<char, int>{{'M', 3}, {'F', 1}};
     }},
    {"corrupt_kind=short", [](const MachineConfig& c) { return c.faults.corruptKind == CorruptKind::SHORT; }},
    {"wrong_probe_answers=2", [](const MachineConfig& c) { return c.faults.wrongProbeAnswers == 2; }},
    {"wrong_echo_answers=9", [](const MachineConfig& c) { return c.faults.wrongEchoAnswers == 9; }},
    {"short_echo_answers=3", [](const MachineConfig& c) { return c.faults.shortEchoAnswers == 3; }},
    {"can_at=5", [](const MachineConfig& c) { return c.faults.canAt == 5; }},
    {"eot_at=6", [](const MachineConfig& c) { return c.faults.eotAt == 6; }},
    {"fall_silent_at=7", [](const MachineConfig& c) { return c.faults.fallSilentAt == 7; }},
    {"unplug_at=8", [](const MachineConfig& c) { return c.faults.unplugAt == 8; }},
    {"unplug_on=P:2", [](const MachineConfig& c) {
         // The part before the colon and the count after it land in two fields, so both are
         // checked: "P:2" is the event "P", the second time it happens.
         return c.faults.unplugOn == "P" && c.faults.unplugOnCount == 2;
     }},
    {"unplug_on=end", [](const MachineConfig& c) {
         // With no colon the count is 1, the first time the event happens.
         return c.faults.unplugOn == "end" && c.faults.unplugOnCount == 1;
     }},
    {"silent_answers=echo:10,M", [](const MachineConfig& c) {
         // The keys are strings here, not single characters as for corrupt_answers, because events
         // such as "echo" have names longer than one letter.
         return c.faults.silentAnswers == std::map<std::string, int>{{"echo", 10}, {"M", 1}};
     }},
    {"silent=1", [](const MachineConfig& c) { return c.faults.silent; }},
    {"unplugged=yes", [](const MachineConfig& c) { return c.faults.unplugged; }},
    {"replug_after_ms=1500", [](const MachineConfig& c) { return c.faults.replugAfterMs == 1500; }},
    {"device_in_use=2", [](const MachineConfig& c) { return c.faults.deviceInUse == 2; }},
    {"image_out=out/image.bin", [](const MachineConfig& c) { return c.imageOut == "out/image.bin"; }},
    {"summary_out=s.json", [](const MachineConfig& c) { return c.summaryOut == "s.json"; }},
    {"trace_out=t.txt", [](const MachineConfig& c) { return c.traceOut == "t.txt"; }},
    {"tty=/dev/pts/9", [](const MachineConfig& c) { return c.tty == "/dev/pts/9"; }},
    {"vendor_id=1", [](const MachineConfig& c) { return c.vendorId == 1; }},
    {"product_id=2", [](const MachineConfig& c) { return c.productId == 2; }},
    {"device_number=3", [](const MachineConfig& c) { return c.deviceNumber == 3; }},
};

// A file that can't be opened gives an empty string, not an error, so the caller has to check for
// that.
std::string ReadText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every setting reaches its field: the faults in particular must be
// reachable from a configuration file alone.
TEST(EmulatorConfig, EveryKeySetsItsField) {
    for (const KeyCase& c : kEveryKey) {
        MachineConfig config;
        std::string error;
        // The comment, the blank line and the CR LF ending make every row test these as well: if
        // the CR stayed on the value, "trace_out=t.txt" would not compare equal to "t.txt". No
        // converter is given, so texts are compared as written. A refused line stops the test,
        // since its configuration would tell nothing.
        ASSERT_TRUE(ParseMachineConfig(std::string("# a comment\n\n") + c.line + "\r\n", nullptr,
                                       &config, &error))
            << c.line << ": " << error;
        EXPECT_TRUE(c.holds(config)) << c.line;
    }
}

// A setting that nobody can find is as good as none: each is in the
// README and in the example file.
TEST(EmulatorConfig, EveryKeyIsDocumented) {
    const std::string readme = ReadText(EMULATOR_README);
    const std::string example = ReadText(EMULATOR_EXAMPLE_CONFIG);
    // Without these two checks a wrong path would show up as one failure per key instead of a
    // single clear one.
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(example.empty());
    for (const KeyCase& c : kEveryKey) {
        const std::string key = std::string(c.line).substr(0, std::string(c.line).find('='));
        // The backticks make this a match of the whole name: without them "silent" would be found
        // inside "silent_at".
        EXPECT_NE(readme.find("`" + key + "`"), std::string::npos) << key << " in README.md";
        // The key must begin a line, either active or commented out with '#' directly before it;
        // "# key=" with a space does not count, nor does a key on the very first line, which has
        // no newline before it.
        EXPECT_TRUE(example.find("\n" + key + "=") != std::string::npos ||
                    example.find("\n#" + key + "=") != std::string::npos)
            << key << " in example.cfg";
    }
}

// The camelCase spelling must reach the same fields as the snake_case one in the table: nakAt is
// nak_at. The numbers all differ, so a value that went to a neighbouring field would show.
TEST(EmulatorConfig, KeysMayBeCamelCase) {
    MachineConfig config;
    std::string error;
    ASSERT_TRUE(ParseMachineConfig("model=VQ-EMU\nhardwareVersion=1.0\nsoftwareVersion=1.00\n"
                                   "imageOut=received.bin\nsummaryOut=summary.json\nnakAt=4\n"
                                   "garbleAckAt=2\ngarbledAck=0x07\nnoiseEveryUs=500\n"
                                   "doubleAckGapUs=700\nrepeatQuestionsEveryMs=40\n",
                                   nullptr, &config, &error))
        << error;
    EXPECT_EQ(config.hardwareVersion, "1.0");
    EXPECT_EQ(config.softwareVersion, "1.00");
    EXPECT_EQ(config.imageOut, "received.bin");
    EXPECT_EQ(config.summaryOut, "summary.json");
    EXPECT_EQ(config.faults.nakAt, std::set<int>{4});
    EXPECT_EQ(config.faults.garbleAckAt, std::set<int>{2});
    EXPECT_EQ(config.faults.garbledAck, 0x07);
    EXPECT_EQ(config.faults.noiseEveryUs, 500u);
    EXPECT_EQ(config.faults.doubleAckGapUs, 700u);
    EXPECT_EQ(config.faults.repeatQuestionsEveryMs, 40u);
}

TEST(EmulatorConfig, RefusesBadLinesNamingThem) {
    // Many entries sit just outside a limit. 4294967296 is one more than the largest 32-bit value,
    // which the table above accepts, and 256 and 0x1FF don't fit a byte. 0x186 must be refused
    // rather than cut down to 0x86. Event names depend on the setting: "start" is refused for
    // silent_answers, though unplug_on takes it.
    const std::string bad[] = {
        "tag=TOOLONG", "tag=AB", "questions=MX", "baud=fast", "nak_at=0", "nak_at=1,,2",
        "corrupt_answers=Q:1", "corrupt_kind=noise", "silent=maybe", "flash_capacity=-1",
        "abandon_after_ms=-1", "stray_byte=256", "stray_byte=0x", "stray_byte=0x1FF", "stray_byte=0xG1",
        "stray_at=0", "withhold_block_request=maybe", "nonsense=1", "no equals sign", "encoding=latin1",
        "model=" + std::string(256, 'x'), "unplug_on=block", "unplug_on=echo:0", "unplug_on=M:x",
        "silent_answers=start:1", "silent_answers=echo:-1", "garble_ack_at=0", "garbled_ack=0x186",
        "noise_every_us=-1", "noise_every_us=4294967296", "double_ack_at=0", "double_ack_at=2,x",
        "double_ack_gap_us=-1", "double_ack_gap_us=4294967296", "stray_after_at=-3",
        "stray_after_gap_us=soon", "stray_during_at=1;2", "noise_from_start=2",
        "repeat_questions_every_ms=-100", "repeat_questions_every_ms=3600001",
        "end_answer=-1", "end_answer=0x100", "end_answer=ACK", "end_answer_count=0",
        "end_answer_gap_us=-1",
    };
    for (const std::string& line : bad) {
        MachineConfig config;
        std::string error;
        EXPECT_FALSE(ParseMachineConfig("baud=9600\n" + line + "\n", nullptr, &config, &error)) << line;
        EXPECT_NE(error.find("line 2"), std::string::npos) << line << ": " << error;
    }
}

TEST(EmulatorConfig, TextsAreConvertedFromUtf8UnlessTheFileSaysCp936) {
    MachineConfig config;
    std::string error;
    // The byte order mark stands directly before "model" and must be skipped, or it would become
    // part of the key. The name's three characters are nine bytes in UTF-8 and six in code page
    // 936, so an unconverted value could not match.
    ASSERT_TRUE(ParseMachineConfig(u8"\xEF\xBB\xBFmodel=点钞机\nsoftware_version=V2\n", Utf8ToCp936,
                                   &config, &error))
        << error;
    EXPECT_EQ(config.model, "点钞机");  // the literal is code page 936 in this build
    EXPECT_EQ(config.softwareVersion, "V2");

    MachineConfig raw;
    // The converter is passed here too, but the encoding line must keep it from being used: the
    // name is already in code page 936 and would be taken for broken UTF-8. The last line has no
    // line ending and is still read.
    ASSERT_TRUE(ParseMachineConfig(std::string("encoding=cp936\nmodel=") + "点钞机", Utf8ToCp936, &raw, &error))
        << error;
    EXPECT_EQ(raw.model, "点钞机");

    // The bytes FF and FE never occur in UTF-8, so the conversion fails and the whole text is
    // refused. With no encoding line the text counts as UTF-8 again, although raw was last filled
    // from a cp936 one.
    EXPECT_FALSE(ParseMachineConfig("model=\xFF\xFE\n", Utf8ToCp936, &raw, &error));
}

TEST(EmulatorConfig, TheExampleFileReads) {
    MachineConfig config;
    std::string error;
    ASSERT_TRUE(LoadMachineConfig(EMULATOR_EXAMPLE_CONFIG, Utf8ToCp936, &config, &error)) << error;
    // These values are pinned to the example file: whoever changes its tag or image_out must
    // change them here.
    EXPECT_EQ(config.tag, "VQ7A");
    EXPECT_EQ(config.imageOut, "received.bin");
}

// A relative path is joined to the folder with '/', while one that begins with '/' or a drive
// letter stays as it is. Both styles are expected on every platform. An empty folder adds no
// slash, or "image.bin" would turn into "/image.bin" at the root.
TEST(EmulatorConfig, RelativeOutputPathsFollowTheConfigFile) {
    EXPECT_EQ(ResolveConfigPath("/tmp/run", "image.bin"), "/tmp/run/image.bin");
    EXPECT_EQ(ResolveConfigPath("/tmp/run", "/var/x.bin"), "/var/x.bin");
    EXPECT_EQ(ResolveConfigPath("C:\\t", "D:\\x.bin"), "D:\\x.bin");
    EXPECT_EQ(ResolveConfigPath("", "image.bin"), "image.bin");
    // The folder comes back without its last separator, ready for ResolveConfigPath:
    // "/tmp/run/emu.cfg" gives "/tmp/run", and "image.bin" then becomes "/tmp/run/image.bin". A
    // bare file name gives the empty folder handled above.
    EXPECT_EQ(FolderOf("/tmp/run/emu.cfg"), "/tmp/run");
    EXPECT_EQ(FolderOf("C:\\t\\BridgeMini.cfg"), "C:\\t");
    EXPECT_EQ(FolderOf("emu.cfg"), "");
}

}  // namespace
}  // namespace mub::emu

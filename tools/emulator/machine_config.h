// What the emulated machine is and how it misbehaves, read from one
// key=value text file that both transports share (the command-line emulator
// also takes each key as an option --key=value).
//
// Block frames are counted from 1 in the order they arrive within one
// update, resends included, which is the order the program's sequence
// numbers follow.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace mub::emu {

enum class CorruptKind {
    CHECKSUM,  // the low checksum byte is wrong
    LENGTH,    // the length byte says one more than the payload
    SHORT,     // the last checksum byte is missing
};

struct FaultPlan {
    // Refuse these frames with NAK, and every k-th frame (0: none).
    std::set<int> nakAt;
    int nakEvery = 0;
    // Take these frames in without a word and drop them: the program times
    // out and sends the same data again.
    std::set<int> silentAt;
    // A byte that means nothing to the program in the block phase, sent
    // before the answer to these frames, or instead of it (such a frame is
    // neither kept nor refused: the program times out and sends it again).
    std::set<int> strayAt;
    std::set<int> strayInsteadAt;
    uint8_t strayByte = 0x3F;  // "?": none of ACK, NAK, CAN, EOT, "C"
    // Answer bytes that belong to no frame they seem to answer: a second
    // ACK doubleAckGapUs after the ACK of a doubleAckAt frame went on the
    // line (the frame is kept as ever; a refused one gets none); strayByte
    // behind the answer to a strayAfterAt frame, right behind it with
    // strayAfterGapUs 0 (one read brings both), else that long after the
    // answer went on the line (a frame left without an answer gets none);
    // strayByte as the SOH of a strayDuringAt frame arrives, the rest of the
    // frame still on its way, sooner than any answer could be.
    std::set<int> doubleAckAt;
    uint32_t doubleAckGapUs = 2000;
    std::set<int> strayAfterAt;
    uint32_t strayAfterGapUs = 0;
    std::set<int> strayDuringAt;
    // strayByte strayOffsetUs after the SOH of a strayOffsetAt frame
    // arrived (behind whatever is on the line to the program then), beside
    // the frame's answer, or with strayOffsetInstead in place of it: such a
    // frame is then neither kept nor refused, as a strayInsteadAt frame.
    std::set<int> strayOffsetAt;
    uint32_t strayOffsetUs = 0;
    bool strayOffsetInstead = false;
    // Every answer to a block frame goes on the line this long after the
    // frame has been heard (0: at once), as a slow loader's does.
    uint32_t answerDelayUs = 0;
    // Keep these frames as if acknowledged, but the ACK reaches the program
    // as garbledAck: it times out and sends the same data again under the
    // next sequence number, which is the one expected here, so the block is
    // kept twice.
    std::set<int> garbleAckAt;
    uint8_t garbledAck = 0x86;  // ACK with its top bit flipped
    // A loader that answers the end of image 04 00 00 00 (as XMODEM
    // receivers acknowledge their EOT): endAnswerCount bytes of endAnswer
    // (none below 0), the first endAnswerGapUs after the end has arrived,
    // each further one that long after the one before (0: at once, back to
    // back). The update is completed as ever.
    int endAnswer = -1;
    int endAnswerCount = 1;
    uint32_t endAnswerGapUs = 0;
    // A noisy line: strayByte every noiseEveryUs (0: never) from the block
    // request of an update on, for as long as it runs, and on after the
    // loader fell silent until unplugged; never in idle, so that
    // connecting and the next update stay clean. With noiseFromStart the
    // noise runs from every power-on until unplugged, idle and updates
    // alike: a line that is never quiet.
    uint32_t noiseEveryUs = 0;
    bool noiseFromStart = false;
    // No "C" after the identity questions; block frames are taken all the
    // same, which the program begins to send once its wait for "C" is over.
    bool withholdBlockRequest = false;
    // A loader whose questions never end (0: off): once its last question
    // is answered it asks them all again from the first, this many ms
    // after that answer, and never sends "C".
    uint32_t repeatQuestionsEveryMs = 0;
    // The first n answers to "M", "P" or "F" in idle are corrupted.
    std::map<char, int> corruptAnswers;
    CorruptKind corruptKind = CorruptKind::CHECKSUM;
    // The first n answers to a probe, and to a tag echo, are wrong: the
    // last byte of the tag differs in letter case.
    int wrongProbeAnswers = 0;
    int wrongEchoAnswers = 0;
    // The first n tag echoes are answered with the tag's first three bytes.
    int shortEchoAnswers = 0;
    // Once in the loader's life: CAN or EOT instead of the answer to frame
    // n, falling silent for good (until plugged in again), or being
    // unplugged when frame n arrives.
    int canAt = 0;
    int eotAt = 0;
    int fallSilentAt = 0;
    int unplugAt = 0;
    // Once in the loader's life: unplugged when the n-th event of this
    // name comes (empty: never). Events: "probe", "echo", "M", "P", "F"
    // (commands in idle), "start" (0x5E), "answer" (a well-formed answer of
    // the program to an identity question), "end" (the end of image).
    std::string unplugOn;
    int unplugOnCount = 1;
    // The first n probes, tag echoes, or "M", "P", "F" in idle go
    // unanswered (keys "probe", "echo", "M", "P", "F").
    std::map<std::string, int> silentAnswers;
    // Silent from power-on: a machine whose loader never answers.
    bool silent = false;
    // Unplugged at start.
    bool unplugged = false;
    // After each unplugging, plugged in again after this many ms (<0: not).
    int64_t replugAfterMs = -1;
    // Bridge only: the first n connects find the device number taken.
    int deviceInUse = 0;
};

struct MachineConfig {
    // Texts as they go on the wire, in code page 936.
    std::string tag = "VQ7A";
    std::string model = "VQ-EMU";
    std::string hardwareVersion = "1.0";
    std::string softwareVersion = "1.00";
    uint32_t flashCapacity = 512 * 1024;
    // The identity questions of an update, in the order asked.
    std::string questions = "MPF";
    // Bits per second on the line, 10 bits a byte (0: no line time at all).
    // The bridge takes it from the program's mode bytes instead.
    uint32_t baud = 57600;
    // How long the loader waits for the program's answer to a question, how
    // often it asks again, and the silence that ends a partial frame.
    uint32_t answerTimeoutMs = 1000;
    int answerRetries = 3;
    uint32_t frameGapMs = 200;
    // The silence from the program that ends an update midway (0: never).
    // Longer than the program's longest wait, 2000 ms for "C" and 1000 ms
    // for the answer to a block, so that a program that gave up leaves a
    // summary behind and one that is only waiting does not.
    uint32_t abandonAfterMs = 5000;

    FaultPlan faults;

    // Where an update's image (completed updates only) and its one-line
    // summary (every update) go; relative paths are taken from the folder
    // of the configuration file. Empty: not written.
    std::string imageOut;
    std::string summaryOut;

    // Command-line emulator: the tty it serves.
    std::string tty;
    // Bridge: the device it answers as, and a file that gets one line per
    // library call.
    int32_t vendorId = 3690;
    int32_t productId = 259;
    int32_t deviceNumber = 1;
    std::string traceOut;
};

// Converts a text between UTF-8 and code page 936; false when it cannot.
using TextConverter = bool (*)(const std::string& in, std::string* out);

// Applies one key=value setting. Keys may be written in snake_case or
// camelCase (hardware_version, hardwareVersion). Texts (tag, model,
// versions) are taken as code page 936 bytes; the file reader converts
// them first.
bool ApplyMachineSetting(const std::string& key, const std::string& value, MachineConfig* config,
                         std::string* error);

// The same for a value in UTF-8 (a command-line option): texts are first
// converted with toCp936 (null: taken as they are).
bool ApplyMachineOption(const std::string& key, const std::string& utf8Value, TextConverter toCp936,
                        MachineConfig* config, std::string* error);

// Reads a whole configuration text: lines of key=value, blank lines and
// lines starting with '#' or ';' ignored. The file is UTF-8 unless it says
// encoding=cp936; texts are converted with toCp936 (null: taken as they
// are). Stops at the first bad line with a message naming it.
bool ParseMachineConfig(const std::string& text, TextConverter toCp936, MachineConfig* config,
                        std::string* error);

// Loads the file at path into config.
bool LoadMachineConfig(const std::string& path, TextConverter toCp936, MachineConfig* config,
                       std::string* error);

// A path from the configuration, taken from baseDir when relative.
std::string ResolveConfigPath(const std::string& baseDir, const std::string& path);

// The folder part of a path ("" for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace mub::emu

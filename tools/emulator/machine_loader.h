// The counting machine's loader as a state machine: bytes in, bytes out,
// time passed in (microseconds on a clock of the caller's choosing, so that
// a test can run it on a virtual clock and a transport on real time). It
// has no thread and no window; a transport feeds it what the program sent,
// advances it, and takes what the machine has put on the line.
//
// The line is modelled at the configured speed, 10 bits a byte, in both
// directions: a byte the program sends reaches the loader one byte time
// after the previous one has, and an answer is there for the program only
// when its last byte has crossed the line.
//
// Idle: 0x7F answers the tag; the tag sent back answers the tag; "M", "P",
// "F" answer a frame with the model, hardware version, software version;
// CAN and anything else leave it idle. A tag may begin with any of these
// bytes, so a byte that continues the tag is held until the next one: the
// program sends its echo in one go, four bytes back to back, and waits for
// the answer after a command; held bytes that the rest of the tag does not
// follow within a few byte times are commands.
//
// 0x5E starts an update: the loader asks its questions one at a time, each
// after the program's answer to the last has come, sends "C", then takes
// block frames, each answered by ACK (kept), NAK (refused), or CAN (no room
// left in flash) until the four bytes 04 00 00 00 end the update. A byte
// that cannot start a frame ends an update midway and is taken as an idle
// command, so that a program that starts over finds the loader listening;
// so does a silence from the program longer than any of its waits, so that
// a program that gave up and went quiet still leaves a report behind.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "tools/emulator/machine_config.h"

namespace mub::emu {

constexpr uint64_t NEVER = UINT64_MAX;

enum class UpdateResult {
    COMPLETED,        // ended by 04 00 00 00: the image is there
    TOO_LARGE,        // CAN: the next block would not fit into flash
    CAN_FAULT,        // CAN sent on demand
    EOT_FAULT,        // EOT sent on demand
    ANSWERS_REFUSED,  // the program's identity answers stayed malformed or missing
    ABANDONED,        // the program gave up midway: it started something
                      // else, or sent nothing for abandonAfterMs
    FELL_SILENT,      // the loader stopped answering midway
    UNPLUGGED,        // the machine went away midway
};

const char* UpdateResultName(UpdateResult result);

// What one update received; handed out when it ends, however it ends.
struct UpdateReport {
    UpdateResult result = UpdateResult::ABANDONED;
    std::string image;  // the kept blocks, 128 bytes each
    int frames = 0;     // block frames that arrived, resends included
    int blocks = 0;     // blocks kept
    int naks = 0;
    int timeouts = 0;  // frames left without an answer
    int sequenceErrors = 0;
    int complementErrors = 0;
    int checksumErrors = 0;
    int truncatedFrames = 0;
    int garbledAcks = 0;  // blocks kept whose ACK went out garbled
    // Answer bytes (ACK, NAK, CAN, EOT) beyond the one answer a frame gets:
    // second ACKs, and stray bytes that are answer bytes. Counted as the
    // frame is answered, also those still to go out when the update ends.
    int extraAnswers = 0;
    // Bytes the loader answered the end of image with (endAnswer).
    int endAnswers = 0;
    int identityAnswers = 0;  // well-formed answers to the loader's questions
    int identityRejects = 0;  // malformed or missing answers
    std::map<char, std::string> identity;  // question -> answer payload
    uint64_t elapsedUs = 0;                // from 0x5E to the end
};

class MachineLoader {
public:
    enum class Phase { IDLE, ASKING, BLOCKS, SILENT };

    // The machine is switched on (or, when so configured, unplugged) at nowUs.
    explicit MachineLoader(const MachineConfig& config, uint64_t nowUs = 0);

    void SetBaud(uint32_t baud) { baud_ = baud; }
    uint32_t baud() const { return baud_; }
    // Time one byte takes on the line (0 with no line speed).
    uint64_t ByteUs() const;

    // The program puts bytes on the line at nowUs; they arrive one after
    // another after the bytes still on their way. Lost while unplugged.
    void Receive(const std::string& bytes, uint64_t nowUs);
    // When the last byte sent so far will have arrived.
    uint64_t InputDoneUs() const { return rxFreeAt_; }

    // Runs the loader up to nowUs: it takes in what has arrived, answers,
    // and meets its time-outs. Time never runs backwards: an earlier nowUs
    // counts as the latest one seen.
    void Advance(uint64_t nowUs);

    // Bytes whose last bit has arrived at the program's end by nowUs.
    size_t Available(uint64_t nowUs);
    std::string Take(uint64_t nowUs, size_t maxBytes = SIZE_MAX);
    // Drops what has arrived at the program's end; bytes still on the line
    // come afterwards.
    void DiscardArrived(uint64_t nowUs);
    // When the first byte not yet taken has reached, or will reach, the
    // program's end (NEVER: none is on its way). Bytes due later than the
    // last Advance are not counted until they go out.
    uint64_t FirstArrivalUs() const { return out_.empty() ? NEVER : out_.front().at; }

    // Whether bytes are still on their way to the program or waiting there,
    // or are still to go out.
    bool OutputPending() const { return !out_.empty() || !later_.empty(); }

    // The next instant after the last Advance at which anything happens (a
    // byte arrives at either end, a time-out, a replug); NEVER when nothing
    // is pending.
    uint64_t NextEventUs() const;

    bool plugged() const { return plugged_; }
    void Unplug(uint64_t nowUs);
    void PlugIn(uint64_t nowUs);  // a fresh power-on

    Phase phase() const { return phase_; }
    bool UpdateOpen() const { return phase_ == Phase::ASKING || phase_ == Phase::BLOCKS; }
    uint64_t now() const { return now_; }

    // Reports of ended updates, oldest first.
    bool TakeReport(UpdateReport* report);

private:
    struct TimedByte {
        uint8_t byte;
        uint64_t at;
    };

    uint64_t NextTimerUs() const;
    void PowerOn(uint64_t t);
    void UnplugAt(uint64_t t);
    void FireTimer(uint64_t t);
    void HandleByte(uint8_t b, uint64_t t);
    void Emit(const std::string& bytes, uint64_t t);
    void EmitExtra(uint8_t byte, uint64_t at, uint64_t t);

    void Idle(uint8_t b, uint64_t t);
    void Command(uint8_t b, uint64_t t);
    void BreakTag(uint64_t t);
    uint64_t TagWaitUs() const;
    void AnswerTag(int* wrongLeft, int* shortLeft, uint64_t t);
    void AnswerIdentity(char question, uint64_t t);

    void StartUpdate(uint64_t t);
    void HeardInUpdate(uint64_t t);
    void Ask(uint64_t t);
    void Asking(uint8_t b, uint64_t t);
    void AnswerFailed(uint64_t t);
    void RequestBlocks(uint64_t t);
    void Blocks(uint8_t b, uint64_t t);
    void Block(const std::string& frame, uint64_t t);
    void Answer(uint8_t byte, int frame, bool kept, uint64_t t);
    void Refuse(int frame, uint64_t t);
    void AnswerEnd(uint64_t t);
    void FrameGap(uint64_t t);
    void EndUpdate(UpdateResult result, uint64_t t);
    bool FiresOnce(int at, int frame, bool* done);
    bool UnplugsOn(const char* event, uint64_t t);
    bool Unanswered(const std::string& event);

    const MachineConfig config_;
    uint32_t baud_;
    bool plugged_ = true;
    Phase phase_ = Phase::IDLE;
    uint64_t now_ = 0;

    std::deque<TimedByte> in_;
    std::deque<TimedByte> out_;
    uint64_t rxFreeAt_ = 0;
    uint64_t txFreeAt_ = 0;

    uint64_t answerDeadline_ = NEVER;
    uint64_t gapDeadline_ = NEVER;
    uint64_t replugAt_ = NEVER;
    uint64_t abandonAt_ = NEVER;
    uint64_t noiseAt_ = NEVER;  // the next byte of a noisy line
    uint64_t askAgainAt_ = NEVER;  // the next round of endless questions
    // Bytes due on the line later than the answer they follow, by the time
    // they go out: each waits for its time without holding up the answers
    // due before it.
    std::multimap<uint64_t, uint8_t> later_;

    // Idle: how much of the tag has come so far, and when the bytes held
    // for it turn out to be commands.
    size_t tagMatched_ = 0;
    uint64_t tagDeadline_ = NEVER;
    // Update in progress.
    UpdateReport report_;
    uint64_t updateStart_ = 0;
    size_t question_ = 0;
    int tries_ = 0;
    std::string frame_;
    bool discarding_ = false;
    uint8_t lastSequence_ = 0;

    // Faults that run down, or fire once in the loader's life.
    int wrongProbeLeft_;
    int wrongEchoLeft_;
    int shortEchoLeft_;
    std::map<char, int> corruptLeft_;
    std::map<std::string, int> silentLeft_;
    int unplugOnSeen_ = 0;
    bool canDone_ = false, eotDone_ = false, silentDone_ = false, unplugDone_ = false;

    std::deque<UpdateReport> reports_;
};

}  // namespace mub::emu

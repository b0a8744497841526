#include "tools/emulator/machine_loader.h"

#include <algorithm>

#include "tools/emulator/machine_wire.h"

namespace mub::emu {
namespace {

// How long a byte held for the tag waits for the next one: a few byte
// times, so that a gap inside one write of the program still joins up, and
// never less than a millisecond, since without a line speed, or through a
// pseudo-terminal, the bytes of one write come at about the same instant.
constexpr uint64_t TAG_WAIT_BYTES = 4;
constexpr uint64_t TAG_WAIT_MIN_US = 1000;

// The bytes that answer a block frame, whichever frame they come after.
bool IsAnswerByte(uint8_t b) { return b == ACK || b == NAK || b == CAN || b == EOT; }

// Whether a fault that runs down applies once more (null: never).
bool RunsDown(int* left) {
    if (!left || *left <= 0) return false;
    --*left;
    return true;
}

}  // namespace

const char* UpdateResultName(UpdateResult result) {
    switch (result) {
    case UpdateResult::COMPLETED: return "completed";
    case UpdateResult::TOO_LARGE: return "too_large";
    case UpdateResult::CAN_FAULT: return "can_fault";
    case UpdateResult::EOT_FAULT: return "eot_fault";
    case UpdateResult::ANSWERS_REFUSED: return "answers_refused";
    case UpdateResult::ABANDONED: return "abandoned";
    case UpdateResult::FELL_SILENT: return "fell_silent";
    case UpdateResult::UNPLUGGED: return "unplugged";
    }
    return "unknown";
}

// The counts that run down are copied out of the configuration, because config_ is const and stays
// as it was given.
MachineLoader::MachineLoader(const MachineConfig& config, uint64_t nowUs)
    : config_(config),
      baud_(config.baud),
      now_(nowUs),
      wrongProbeLeft_(config.faults.wrongProbeAnswers),
      wrongEchoLeft_(config.faults.wrongEchoAnswers),
      shortEchoLeft_(config.faults.shortEchoAnswers),
      corruptLeft_(config.faults.corruptAnswers),
      silentLeft_(config.faults.silentAnswers) {
    rxFreeAt_ = txFreeAt_ = nowUs;
    if (config_.faults.unplugged) {
        plugged_ = false;
        if (config_.faults.replugAfterMs >= 0)
            replugAt_ = nowUs + uint64_t(config_.faults.replugAfterMs) * 1000;
    } else {
        PowerOn(nowUs);
    }
}

// Ten bits a byte in microseconds, rounded up so that a fast line does not come out as zero: 57600
// baud gives 174, not 173.
uint64_t MachineLoader::ByteUs() const {
    return baud_ == 0 ? 0 : (10000000ull + baud_ - 1) / baud_;
}

void MachineLoader::PowerOn(uint64_t t) {
    plugged_ = true;
    phase_ = config_.faults.silent ? Phase::SILENT : Phase::IDLE;
    tagMatched_ = 0;
    frame_.clear();
    discarding_ = false;
    answerDeadline_ = gapDeadline_ = replugAt_ = tagDeadline_ = abandonAt_ = askAgainAt_ = NEVER;
    const FaultPlan& f = config_.faults;
    noiseAt_ = f.noiseFromStart && f.noiseEveryUs > 0 ? t + f.noiseEveryUs : NEVER;
    rxFreeAt_ = std::max(rxFreeAt_, t);
    txFreeAt_ = std::max(txFreeAt_, t);
}

void MachineLoader::Receive(const std::string& bytes, uint64_t nowUs) {
    if (!plugged_) return;
    uint64_t byteUs = ByteUs();
    // Starting from the latest of the three keeps in_ sorted by time, which Advance relies on when
    // it looks at the front alone. At 57600 baud, two bytes sent at 0 on a free line arrive at 174
    // and 348.
    uint64_t at = std::max({nowUs, now_, rxFreeAt_});
    for (char c : bytes) {
        at += byteUs;
        in_.push_back({static_cast<uint8_t>(c), at});
    }
    rxFreeAt_ = at;
}

void MachineLoader::Emit(const std::string& bytes, uint64_t t) {
    uint64_t byteUs = ByteUs();
    // An answer queues behind whatever is still being sent, so out_ stays sorted by time as well.
    uint64_t at = std::max(t, txFreeAt_);
    for (char c : bytes) {
        at += byteUs;
        out_.push_back({static_cast<uint8_t>(c), at});
    }
    txFreeAt_ = at;
}

// A byte beyond the one answer a frame gets: on the line at t, or at a
// later time by a timer of its own, so that an answer due before it is not
// held up behind it.
void MachineLoader::EmitExtra(uint8_t byte, uint64_t at, uint64_t t) {
    if (IsAnswerByte(byte)) ++report_.extraAnswers;
    if (at <= t)
        Emit(std::string(1, static_cast<char>(byte)), t);
    else
        later_.emplace(at, byte);
}

void MachineLoader::Advance(uint64_t nowUs) {
    nowUs = std::max(nowUs, now_);
    for (;;) {
        uint64_t input = in_.empty() ? NEVER : in_.front().at;
        // Each timer's handling must clear its deadline or move it on, or this loop would meet the
        // same instant again and again.
        uint64_t timer = NextTimerUs();
        uint64_t t = std::min(input, timer);
        if (t > nowUs) break;
        now_ = std::max(now_, t);
        // On a tie the timer wins: a byte that arrives at the very instant of a deadline is too
        // late for it.
        if (timer <= input) {
            FireTimer(t);
        } else {
            uint8_t b = in_.front().byte;
            // Removed before it is handled, because handling it may unplug the machine and clear
            // in_.
            in_.pop_front();
            HandleByte(b, t);
        }
    }
    now_ = nowUs;
}

size_t MachineLoader::Available(uint64_t nowUs) {
    Advance(nowUs);
    size_t n = 0;
    while (n < out_.size() && out_[n].at <= now_) ++n;
    return n;
}

std::string MachineLoader::Take(uint64_t nowUs, size_t maxBytes) {
    Advance(nowUs);
    std::string bytes;
    while (!out_.empty() && out_.front().at <= now_ && bytes.size() < maxBytes) {
        bytes += static_cast<char>(out_.front().byte);
        out_.pop_front();
    }
    return bytes;
}

void MachineLoader::DiscardArrived(uint64_t nowUs) {
    Advance(nowUs);
    while (!out_.empty() && out_.front().at <= now_) out_.pop_front();
}

uint64_t MachineLoader::NextTimerUs() const {
    uint64_t later = later_.empty() ? NEVER : later_.begin()->first;
    return std::min({answerDeadline_, gapDeadline_, replugAt_, tagDeadline_, abandonAt_, noiseAt_,
                     askAgainAt_, later});
}

uint64_t MachineLoader::NextEventUs() const {
    uint64_t next = NextTimerUs();
    if (!in_.empty()) next = std::min(next, in_.front().at);
    // Bytes already waiting for the program are passed over, or a caller sleeping until the next
    // event would never get to sleep. As out_ is sorted, the first later byte is the earliest one.
    for (const TimedByte& b : out_) {
        if (b.at > now_) {
            next = std::min(next, b.at);
            break;
        }
    }
    return next;
}

void MachineLoader::Unplug(uint64_t nowUs) {
    // Whatever was due before the unplugging still happens first.
    Advance(nowUs);
    UnplugAt(now_);
}

void MachineLoader::UnplugAt(uint64_t t) {
    if (!plugged_) return;
    if (UpdateOpen()) EndUpdate(UpdateResult::UNPLUGGED, t);
    plugged_ = false;
    in_.clear();
    out_.clear();
    later_.clear();
    tagMatched_ = 0;
    answerDeadline_ = gapDeadline_ = tagDeadline_ = noiseAt_ = askAgainAt_ = NEVER;
    replugAt_ = config_.faults.replugAfterMs >= 0
                    ? t + uint64_t(config_.faults.replugAfterMs) * 1000
                    : NEVER;
}

void MachineLoader::PlugIn(uint64_t nowUs) {
    Advance(nowUs);
    if (!plugged_) PowerOn(now_);
}

bool MachineLoader::TakeReport(UpdateReport* report) {
    if (reports_.empty()) return false;
    *report = std::move(reports_.front());
    reports_.pop_front();
    return true;
}

void MachineLoader::FireTimer(uint64_t t) {
    if (replugAt_ <= t) {
        PowerOn(t);
    } else if (!later_.empty() && later_.begin()->first <= t) {
        uint8_t byte = later_.begin()->second;
        later_.erase(later_.begin());
        Emit(std::string(1, static_cast<char>(byte)), t);
    } else if (abandonAt_ <= t) {
        EndUpdate(UpdateResult::ABANDONED, t);
    } else if (gapDeadline_ <= t) {
        gapDeadline_ = NEVER;
        FrameGap(t);
    } else if (answerDeadline_ <= t) {
        answerDeadline_ = NEVER;
        AnswerFailed(t);
    } else if (askAgainAt_ <= t) {
        askAgainAt_ = NEVER;
        Ask(t);
    } else if (tagDeadline_ <= t) {
        tagDeadline_ = NEVER;
        // Nothing followed: none of the held bytes begins an echo.
        while (tagMatched_ > 0) BreakTag(t);
    } else if (noiseAt_ <= t) {
        noiseAt_ += config_.faults.noiseEveryUs;
        Emit(std::string(1, static_cast<char>(config_.faults.strayByte)), t);
    }
}

void MachineLoader::HandleByte(uint8_t b, uint64_t t) {
    // Bytes held for the tag may still be heard after a command unplugged
    // the machine: gone is gone.
    if (!plugged_) return;
    switch (phase_) {
    case Phase::IDLE: Idle(b, t); break;
    case Phase::ASKING:
        // Must come before the handler: if the byte ends the update, EndUpdate clears the abandon
        // timer, which would otherwise be left running in idle.
        HeardInUpdate(t);
        Asking(b, t);
        break;
    case Phase::BLOCKS:
        HeardInUpdate(t);
        Blocks(b, t);
        break;
    case Phase::SILENT: break;
    }
}

// ---- idle ----

void MachineLoader::Idle(uint8_t b, uint64_t t) {
    const std::string& tag = config_.tag;
    if (b == static_cast<uint8_t>(tag[tagMatched_])) {
        if (++tagMatched_ < tag.size()) {
            tagDeadline_ = t + TagWaitUs();
            return;
        }
        tagMatched_ = 0;
        tagDeadline_ = NEVER;
        // The order matters: an echo that unplugs the machine uses up no silent answer, and one
        // left unanswered uses up no wrong or short one.
        if (UnplugsOn("echo", t) || Unanswered("echo")) return;
        AnswerTag(&wrongEchoLeft_, &shortEchoLeft_, t);
        return;
    }
    if (tagMatched_ == 0) {
        Command(b, t);
        return;
    }
    // With the tag "MMPF" and the input M M M P F, the third M breaks a match of two. The first M
    // is answered as a command, the second is held again, the third continues it, and P F complete
    // the echo.
    BreakTag(t);
    // Goes through HandleByte, not Idle, because the command just run may have started an update
    // or unplugged the machine.
    HandleByte(b, t);
}

// The bytes held for the tag are not its echo: the first of them is a
// command after all, and the others are heard again, since the tag may
// begin among them.
void MachineLoader::BreakTag(uint64_t t) {
    // The held bytes are not stored anywhere: they equal the start of the tag. At least one must
    // be held, or the length would wrap around.
    std::string rest = config_.tag.substr(1, tagMatched_ - 1);
    tagMatched_ = 0;
    tagDeadline_ = NEVER;
    Command(static_cast<uint8_t>(config_.tag[0]), t);
    for (char c : rest) HandleByte(static_cast<uint8_t>(c), t);
}

uint64_t MachineLoader::TagWaitUs() const {
    return std::max(TAG_WAIT_BYTES * ByteUs(), TAG_WAIT_MIN_US);
}

void MachineLoader::Command(uint8_t b, uint64_t t) {
    switch (b) {
    case PROBE:
        if (!UnplugsOn("probe", t) && !Unanswered("probe")) AnswerTag(&wrongProbeLeft_, nullptr, t);
        break;
    case 'M':
    case 'P':
    case 'F': {
        const std::string query(1, static_cast<char>(b));
        if (!UnplugsOn(query.c_str(), t) && !Unanswered(query))
            AnswerIdentity(static_cast<char>(b), t);
        break;
    }
    case START_UPDATE:
        if (!UnplugsOn("start", t)) StartUpdate(t);
        break;
    default: break;  // CAN, and whatever else: stay idle
    }
}

// The machine goes away at the configured event, once in its life.
bool MachineLoader::UnplugsOn(const char* event, uint64_t t) {
    const FaultPlan& f = config_.faults;
    if (f.unplugOn != event || unplugOnSeen_ >= f.unplugOnCount) return false;
    // With a count of 3, the first two events pass and the third unplugs. True tells the caller to
    // stop at once, as Emit does not check whether the machine is plugged in.
    if (++unplugOnSeen_ < f.unplugOnCount) return false;
    UnplugAt(t);
    return true;
}

bool MachineLoader::Unanswered(const std::string& event) {
    auto left = silentLeft_.find(event);
    return left != silentLeft_.end() && RunsDown(&left->second);
}

void MachineLoader::AnswerTag(int* wrongLeft, int* shortLeft, uint64_t t) {
    std::string answer = config_.tag;
    // Flipping this bit turns "A" (0x41) into "a" (0x61). When the answer is also to be short, the
    // changed byte is the one cut off, and both counts go down.
    if (RunsDown(wrongLeft)) answer.back() = static_cast<char>(answer.back() ^ 0x20);
    if (RunsDown(shortLeft)) answer.pop_back();
    Emit(answer, t);
}

void MachineLoader::AnswerIdentity(char question, uint64_t t) {
    const std::string& text = question == 'M'   ? config_.model
                              : question == 'P' ? config_.hardwareVersion
                                                : config_.softwareVersion;
    std::string frame = MakeAnswerFrame(text);
    auto left = corruptLeft_.find(question);
    if (left != corruptLeft_.end() && RunsDown(&left->second)) {
        switch (config_.faults.corruptKind) {
        case CorruptKind::CHECKSUM: frame.back() = static_cast<char>(frame.back() ^ 0xFF); break;
        case CorruptKind::LENGTH: frame[2] = static_cast<char>(frame[2] + 1); break;
        case CorruptKind::SHORT: frame.pop_back(); break;
        }
    }
    Emit(frame, t);
}

// ---- update: identity questions ----

void MachineLoader::StartUpdate(uint64_t t) {
    report_ = UpdateReport();
    updateStart_ = t;
    // Starts the abandon timer here, because the start byte was handled in idle, where nothing
    // sets it.
    HeardInUpdate(t);
    question_ = 0;
    tries_ = 0;
    if (config_.questions.empty())
        RequestBlocks(t);
    else
        Ask(t);
}

// Whatever the program sends keeps the update open; a program that has
// said nothing for longer than it ever waits has given up.
void MachineLoader::HeardInUpdate(uint64_t t) {
    abandonAt_ = config_.abandonAfterMs > 0 ? t + uint64_t(config_.abandonAfterMs) * 1000 : NEVER;
}

void MachineLoader::Ask(uint64_t t) {
    phase_ = Phase::ASKING;
    frame_.clear();
    discarding_ = false;
    askAgainAt_ = NEVER;
    Emit(std::string(1, config_.questions[question_]), t);
    answerDeadline_ = txFreeAt_ + uint64_t(config_.answerTimeoutMs) * 1000;
}

void MachineLoader::Asking(uint8_t b, uint64_t t) {
    if (frame_.empty() && !discarding_) {
        if (b != SOH) {
            EndUpdate(UpdateResult::ABANDONED, t);
            Idle(b, t);
            return;
        }
        answerDeadline_ = NEVER;
    }
    gapDeadline_ = t + uint64_t(config_.frameGapMs) * 1000;
    // Whatever follows a malformed start is skipped until the line goes
    // quiet; then the question is asked again.
    if (discarding_) return;
    frame_ += static_cast<char>(b);
    if (frame_.size() == 2 && b != FRAME_MARK) {
        discarding_ = true;
        return;
    }
    if (frame_.size() < 3 || frame_.size() != static_cast<uint8_t>(frame_[2]) + 5u) return;

    gapDeadline_ = NEVER;
    std::string payload;
    if (!ReadAnswerFrame(frame_, &payload)) {
        AnswerFailed(t);
        return;
    }
    if (UnplugsOn("answer", t)) return;
    char question = config_.questions[question_];
    report_.identity[question] = payload;
    ++report_.identityAnswers;
    tries_ = 0;
    if (++question_ < config_.questions.size()) {
        Ask(t);
    } else if (config_.faults.repeatQuestionsEveryMs > 0) {
        // The same questions again after a while, for ever: "C" never
        // comes. An answer that comes unasked meanwhile is taken as the
        // answer to the first.
        question_ = 0;
        frame_.clear();
        askAgainAt_ = t + uint64_t(config_.faults.repeatQuestionsEveryMs) * 1000;
    } else {
        RequestBlocks(t);
    }
}

void MachineLoader::AnswerFailed(uint64_t t) {
    ++report_.identityRejects;
    // With 3 retries a question is asked four times in all: the fourth failure makes tries_ 4 and
    // ends the update. A good answer sets the count back for the next question.
    if (++tries_ > config_.answerRetries) {
        EndUpdate(UpdateResult::ANSWERS_REFUSED, t);
        return;
    }
    Ask(t);
}

// ---- update: blocks ----

void MachineLoader::RequestBlocks(uint64_t t) {
    phase_ = Phase::BLOCKS;
    frame_.clear();
    lastSequence_ = 0;
    // The noise begins with the block phase, whether "C" is sent or withheld
    // (unless it has been running since power-on).
    if (config_.faults.noiseEveryUs > 0 && !config_.faults.noiseFromStart)
        noiseAt_ = t + config_.faults.noiseEveryUs;
    if (!config_.faults.withholdBlockRequest) Emit(std::string(1, static_cast<char>(BLOCK_REQUEST)), t);
}

void MachineLoader::Blocks(uint8_t b, uint64_t t) {
    if (frame_.empty() && b != SOH && b != EOT) {
        EndUpdate(UpdateResult::ABANDONED, t);
        Idle(b, t);
        return;
    }
    // A byte from the machine while the frame is still coming in: it can
    // answer nothing of it.
    const FaultPlan& f = config_.faults;
    if (frame_.empty() && b == SOH && f.strayDuringAt.count(report_.frames + 1))
        EmitExtra(f.strayByte, t, t);
    if (frame_.empty() && b == SOH && f.strayOffsetAt.count(report_.frames + 1))
        EmitExtra(f.strayByte, t + f.strayOffsetUs, t);
    frame_ += static_cast<char>(b);
    gapDeadline_ = t + uint64_t(config_.frameGapMs) * 1000;
    if (static_cast<uint8_t>(frame_[0]) == EOT) {
        if (frame_.size() < END_OF_IMAGE_SIZE) return;
        gapDeadline_ = NEVER;
        bool end = frame_ == std::string("\x04\0\0\0", 4);
        frame_.clear();
        if (end && !UnplugsOn("end", t)) {
            AnswerEnd(t);
            EndUpdate(UpdateResult::COMPLETED, t);
        }
        return;
    }
    if (frame_.size() < BLOCK_FRAME_SIZE) return;
    gapDeadline_ = NEVER;
    std::string frame;
    frame.swap(frame_);
    Block(frame, t);
}

bool MachineLoader::FiresOnce(int at, int frame, bool* done) {
    // Frames are counted from 1, so a setting of 0 does not match. The count starts over with each
    // update, and the flag keeps the fault from firing again at the same frame of a later one.
    if (at != frame || *done) return false;
    *done = true;
    return true;
}

void MachineLoader::Block(const std::string& frame, uint64_t t) {
    const FaultPlan& f = config_.faults;
    int n = ++report_.frames;
    auto at = [&](size_t i) { return static_cast<uint8_t>(frame[i]); };
    uint8_t sequence = at(1);

    // Faults first: they stand for a machine that misbehaves whatever came.
    if (FiresOnce(f.unplugAt, n, &unplugDone_)) {
        UnplugAt(t);
        return;
    }
    if (FiresOnce(f.fallSilentAt, n, &silentDone_)) {
        EndUpdate(UpdateResult::FELL_SILENT, t);
        phase_ = Phase::SILENT;
        return;
    }
    if (f.strayAt.count(n) || f.strayInsteadAt.count(n)) EmitExtra(f.strayByte, t, t);
    if (f.silentAt.count(n) || f.strayInsteadAt.count(n) ||
        (f.strayOffsetInstead && f.strayOffsetAt.count(n))) {
        // Taken as lost: the program sends the same data again.
        ++report_.timeouts;
        lastSequence_ = sequence;
        return;
    }
    if (FiresOnce(f.canAt, n, &canDone_)) {
        Answer(CAN, n, false, t);
        EndUpdate(UpdateResult::CAN_FAULT, t);
        return;
    }
    if (FiresOnce(f.eotAt, n, &eotDone_)) {
        Answer(EOT, n, false, t);
        EndUpdate(UpdateResult::EOT_FAULT, t);
        return;
    }

    // 1. the complement; a frame that fails it counts as the expected one
    uint8_t expected = static_cast<uint8_t>(lastSequence_ + 1);
    if (at(2) != static_cast<uint8_t>(~sequence)) {
        ++report_.complementErrors;
        lastSequence_ = expected;
        Refuse(n, t);
        return;
    }
    // 2. the sequence: one more than the last frame's, resends included
    lastSequence_ = sequence;
    if (sequence != expected) {
        ++report_.sequenceErrors;
        Refuse(n, t);
        return;
    }
    // 3. the checksum of the data
    uint16_t sum = WireSum(reinterpret_cast<const uint8_t*>(frame.data()) + 3, BLOCK_DATA_SIZE);
    if (at(3 + BLOCK_DATA_SIZE) != (sum >> 8) || at(4 + BLOCK_DATA_SIZE) != (sum & 0xFF)) {
        ++report_.checksumErrors;
        Refuse(n, t);
        return;
    }
    if (f.nakAt.count(n) || (f.nakEvery > 0 && n % f.nakEvery == 0)) {
        Refuse(n, t);
        return;
    }
    // 4. room in flash
    if (uint64_t(report_.blocks + 1) * BLOCK_DATA_SIZE > config_.flashCapacity) {
        Answer(CAN, n, false, t);
        EndUpdate(UpdateResult::TOO_LARGE, t);
        return;
    }
    report_.image.append(frame, 3, BLOCK_DATA_SIZE);
    ++report_.blocks;
    const bool garbled = f.garbleAckAt.count(n) > 0;
    if (garbled) ++report_.garbledAcks;
    Answer(garbled ? f.garbledAck : ACK, n, true, t);
}

// The one answer to frame n, heard at t, and what the faults put on the
// line behind it, timed from the moment it goes on the line. A delayed
// answer waits for its time as the bytes due later do; what is due right
// behind it follows it there.
void MachineLoader::Answer(uint8_t byte, int n, bool kept, uint64_t t) {
    const FaultPlan& f = config_.faults;
    const uint64_t due = t + f.answerDelayUs;
    const uint64_t sent = std::max(due, txFreeAt_);
    if (due > t)
        later_.emplace(due, byte);
    else
        Emit(std::string(1, static_cast<char>(byte)), t);
    if (f.strayAfterAt.count(n))
        EmitExtra(f.strayByte, f.strayAfterGapUs > 0 ? sent + f.strayAfterGapUs : due, t);
    if (kept && f.doubleAckAt.count(n))
        EmitExtra(ACK, f.doubleAckGapUs > 0 ? sent + f.doubleAckGapUs : due, t);
}

// The answer of a loader that acknowledges the end of image, timed from
// the end's arrival; the bytes go out after the update has ended, as a
// second ACK that is due later does.
void MachineLoader::AnswerEnd(uint64_t t) {
    const FaultPlan& f = config_.faults;
    if (f.endAnswer < 0) return;
    uint64_t at = t;
    for (int i = 0; i < f.endAnswerCount; ++i) {
        at += f.endAnswerGapUs;
        if (at <= t)
            Emit(std::string(1, static_cast<char>(f.endAnswer)), t);
        else
            later_.emplace(at, static_cast<uint8_t>(f.endAnswer));
    }
    report_.endAnswers = f.endAnswerCount;
}

void MachineLoader::Refuse(int n, uint64_t t) {
    ++report_.naks;
    Answer(NAK, n, false, t);
}

void MachineLoader::FrameGap(uint64_t t) {
    if (phase_ == Phase::ASKING) {
        frame_.clear();
        discarding_ = false;
        AnswerFailed(t);
    } else if (phase_ == Phase::BLOCKS) {
        bool block = !frame_.empty() && static_cast<uint8_t>(frame_[0]) == SOH;
        frame_.clear();
        if (block) {
            // A frame cut short: refused like a bad one, and counted as
            // the frame the program sent.
            ++report_.frames;
            ++report_.truncatedFrames;
            lastSequence_ = static_cast<uint8_t>(lastSequence_ + 1);
            Refuse(report_.frames, t);
        }
    }
}

void MachineLoader::EndUpdate(UpdateResult result, uint64_t t) {
    report_.result = result;
    report_.elapsedUs = t - updateStart_;
    reports_.push_back(std::move(report_));
    report_ = UpdateReport();
    phase_ = Phase::IDLE;
    frame_.clear();
    discarding_ = false;
    tagMatched_ = 0;
    answerDeadline_ = gapDeadline_ = tagDeadline_ = abandonAt_ = askAgainAt_ = NEVER;
    // A loader that fell silent is still on a noisy line; one that is idle
    // again hears the program's next connection undisturbed, unless the
    // line is noisy from power-on.
    if (result != UpdateResult::FELL_SILENT && !config_.faults.noiseFromStart) noiseAt_ = NEVER;
}

}  // namespace mub::emu

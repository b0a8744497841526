#include "link/transfer.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "link/link_texts.h"
#include "link/number_text.h"
#include "link/package_verdict.h"

namespace mub {
namespace {

constexpr uint32_t BLOCK_REQUEST_WAIT_MS = 2000;
// The loaders in use ask three questions about the package before they
// request the first block; one that goes on asking holds off the blocks
// only this many times.
constexpr int MAX_QUESTIONS = 16;
// The run's first answers to blocks, which tell whether the line runs at
// the rate given: when every one of them comes sooner than its frame can
// have crossed the line, the line is faster than that.
constexpr int RATE_WITNESSES = 3;
// A block may fail this many times in a row, the whole transfer this many
// times in all.
constexpr int MAX_CONSECUTIVE_FAILURES = 3;
constexpr int MAX_TOTAL_FAILURES = 10;
constexpr int32_t SETTLE_BEFORE_BEEP_US = 500000;
const std::string kEndOfImage("\x04\x00\x00\x00", 4);

// What ended the wait for a block's answer.
enum class Answer { ACK, NAK, CAN, EOT, STRAY, NONE };

Answer AnswerOf(uint8_t b) {
    switch (b) {
    case ACK: return Answer::ACK;
    case NAK: return Answer::NAK;
    case CAN: return Answer::CAN;
    case EOT: return Answer::EOT;
    default: return Answer::STRAY;
    }
}

// Whether the bytes hold one that the machine answers a frame with.
bool HoldsAnswer(const std::string& bytes) {
    return std::any_of(bytes.begin(), bytes.end(),
                       [](char c) { return AnswerOf(static_cast<uint8_t>(c)) != Answer::STRAY; });
}

struct Transfer {
    Link& link;
    Seat& seat;
    RunClock& clock;
    RunState& run;
    // A frame went again after a wait that heard no answer, or only bytes
    // that mean nothing: the machine may have kept it and answered, and
    // then holds that block twice. A NAK in time is taken as the machine's
    // refusal, and the block goes again as ever; that is all it proves. It
    // does not prove that the machine kept nothing: a machine that kept the
    // block and whose ACK the line lost, while the line made a NAK of its
    // own in time, cannot be told from one that refused it (the block is
    // then held twice; no host can tell). Beside a byte that meant nothing,
    // in time for the machine's answer, a NAK is doubted as well: that
    // byte may have been an ACK, spoilt.
    bool answerLost = false;
    // An answer names no frame: the machine gives one to each frame, only
    // once it has heard all of it, and none to anything else. An answer
    // byte beyond that (a second one in the same look, one waiting before
    // a frame goes out, one sooner than its frame can have crossed the
    // line, one after the end of image) means that an answer may have been
    // taken for the wrong frame, and a NAK is no proof either: the machine
    // may hold a block twice or not at all.
    bool answerAdrift = false;
    // Of the first answers to blocks, how many came, and how many of them
    // sooner than their frames can have crossed the line.
    int witnesses = 0, early = 0;

    bool active() const { return run.OperationActive; }
    uint32_t send(const std::string& bytes) { return LinkSendKeepingStatus(link, bytes); }
    // One poll: a short wait, then at most one byte's worth of what came
    // (over COM everything that arrived).
    std::string poll() {
        clock.delay(PASS_WAIT_US);
        return LinkReceive(link, 1, true);
    }
    // A poll of the wait for the block request, of which the last byte
    // counts.
    std::optional<uint8_t> pollLast() {
        std::string r = poll();
        if (r.empty()) return std::nullopt;
        return static_cast<uint8_t>(r.back());
    }
    bool fail(Reason reason, const char* text, const char* boxText) {
        SayFailure(link, reason, text, boxText);
        return false;
    }
    bool lostDevice() { return fail(Reason::LINK_LOST, kMsgDeviceLost, kBoxDeviceLost); }
    // The stop's clean-up has said what there is to say and ended the link
    // already; ending it again is harmless.
    bool stop() {
        EndLink(link);
        return false;
    }

    // What came since the last look: an answer byte among it belongs to no
    // frame; any byte behind a NAK may have been the machine's own answer,
    // spoilt, and the NAK the line's.
    void lookAtWaiting(bool afterNak) {
        std::string waiting = LinkTakeWaiting(link);
        if (HoldsAnswer(waiting)) answerAdrift = true;
        if (afterNak && !waiting.empty()) answerLost = true;
    }
    // One of the first answers to blocks came, in time or before it.
    void witness(bool inTime) {
        if (witnesses >= RATE_WITNESSES) return;
        ++witnesses;
        if (!inTime) ++early;
    }
    bool lineFasterThanRate() const { return witnesses > 0 && early == witnesses; }
    void lookAfterTheEnd(uint64_t endSentAtUs);

    bool startAndAnswer(uint32_t* startMs);
    Answer awaitAnswer(uint64_t sentAtUs);
    bool sendBlocks();
    bool complete(uint32_t startMs);
};

// The start byte, the loader's questions about the package, and its
// request for the first block (or the end of the wait for it). A stop
// during the wait ends it: nothing of the block phase is set up for a run
// that the stop's clean-up has already given back.
bool Transfer::startAndAnswer(uint32_t* startMs) {
    // One look at the messages first: a stop pressed while the connection's
    // beep held the thread is served here, before the start byte puts the
    // loader into its update mode.
    clock.delay(0);
    if (!active()) return stop();
    link.report.phase(RunPhase::TRANSFERRING);
    seat.sayMore(kMsgUpdateStarting);
    seat.enable(RunButton::UPGRADE, false);
    seat.enable(RunButton::DETECT, false);
    if (send(std::string(1, static_cast<char>(START_UPDATE))) != 0 && active()) return lostDevice();

    const PackageIdentity package = seat.package();
    const std::string answers[] = {BuildReplyFrame(package.model),
                                   BuildReplyFrame(package.hardwareVersion),
                                   BuildReplyFrame(package.softwareVersion)};
    run.LinkStatus = 0;
    clock.restartReplyTimer(BLOCK_REQUEST_WAIT_MS);
    clock.clearReplyTimedOut();
    bool requested = false;
    int questions = 0;
    while (active() && !clock.replyTimedOut()) {
        std::optional<uint8_t> b = pollLast();
        // A stop served during the read: nothing more goes out.
        if (!active()) break;
        if (b == BLOCK_REQUEST) {
            requested = true;
            break;
        }
        if (b == 'M' || b == 'P' || b == 'F') {
            send(answers[*b == 'M' ? 0 : *b == 'P' ? 1 : 2]);
            // Questions without end (a loader gone wrong, or a line that
            // makes them) do not keep the blocks waiting for ever.
            if (++questions <= MAX_QUESTIONS) clock.restartReplyTimer(BLOCK_REQUEST_WAIT_MS);
        }
        // Over COM the line's handlers may have set the status meanwhile.
        if (run.LinkStatus != 0 && active()) return lostDevice();
    }
    if (!active()) return stop();

    *startMs = clock.tickCount();
    if (requested) {
        seat.beginProgress();
        seat.stopClock();
    }
    seat.sayMore(kMsgUpdating);
    return true;
}

// Waits for the answer to the frame that began to go out at sentAtUs: the
// first byte that means something ends the wait. Over COM a poll may bring
// several bytes at once and each is looked at in turn, as the bridge hands
// them over one by one, so that a stray byte in front of an acknowledgement
// does not hide it; another answer byte behind the answer, or an answer
// sooner than the frame can have reached the machine, is one too many. A
// wait that runs out reports whether its last poll brought stray bytes or
// nothing at all.
Answer Transfer::awaitAnswer(uint64_t sentAtUs) {
    clock.restartReplyTimer(BLOCK_REPLY_WAIT_MS);
    clock.clearReplyTimedOut();
    // Nothing that comes sooner than the frame and its answer take on the
    // line is the machine's answer to it. A network serial server, a
    // bridge and a listening thread only add delay to that.
    const uint64_t earliestUs = sentAtUs + EarliestAnswerUs(link.lineRate, BLOCK_FRAME_SIZE);
    Answer lastPoll = Answer::NONE;
    // A byte that means nothing, seen when the machine's answer could have
    // come: it may have been that answer, spoilt on the line.
    bool spoiltAnswer = false;
    std::vector<uint64_t> arrived;
    while (active() && !clock.replyTimedOut()) {
        clock.delay(PASS_WAIT_US);
        std::string r = LinkReceiveTimed(link, 1, &arrived);
        lastPoll = r.empty() ? Answer::NONE : Answer::STRAY;
        for (size_t i = 0; i < r.size(); ++i) {
            const bool late = arrived[i] >= earliestUs;
            Answer a = AnswerOf(static_cast<uint8_t>(r[i]));
            if (a == Answer::STRAY) {
                spoiltAnswer |= late;
                continue;
            }
            const std::string behind = r.substr(i + 1);
            if (HoldsAnswer(behind) || !late) answerAdrift = true;
            witness(late);
            // A NAK beside such a byte may be the line's: the machine's own
            // answer may have been an ACK.
            if (a == Answer::NAK && (spoiltAnswer || (late && !behind.empty()))) answerLost = true;
            return a;
        }
    }
    return lastPoll;
}

bool Transfer::sendBlocks() {
    const std::string& image = link.image;
    const double length = static_cast<double>(image.size());
    uint8_t sequence = 0;
    int32_t acknowledged = 0;
    int consecutive = 0, total = 0;
    // The block the frame before carried; none before the first.
    int32_t lastSent = -1;
    Answer lastAnswer = Answer::NONE;
    for (;;) {
        // After the short wait, in which a stop may come, so that no frame
        // goes out over a link that the stop has ended.
        clock.delay(PASS_WAIT_US);
        if (!active()) return stop();
        ++sequence;
        std::string frame = BuildBlockFrame(image, static_cast<size_t>(acknowledged), sequence);
        seat.setProgress(static_cast<int>(acknowledged * 100.0 / (length / BLOCK_SIZE + 1)));
        lookAtWaiting(lastAnswer == Answer::NAK);
        // The look is a call on the link, in which the window serves its
        // messages: a stop may have come in it.
        if (!active()) return stop();
        const uint64_t sentAtUs = clock.nowUs();
        link.channel.answerAwaited(true);
        uint32_t sent = LinkSendKeepingInput(link, frame);
        if (sent == 0)
            link.report.frameSent(static_cast<size_t>(acknowledged), acknowledged == lastSent);
        lastSent = acknowledged;
        if (sent != 0 && active()) return lostDevice();

        Answer answer = awaitAnswer(sentAtUs);
        link.channel.answerAwaited(false);
        lastAnswer = answer;
        if (answer == Answer::ACK) {
            consecutive = 0;
            ++acknowledged;
        }
        if (answer == Answer::ACK || active())
            link.report.blockAnswered(static_cast<size_t>(acknowledged), answer == Answer::ACK);
        // A wait that the stop ended is no failure of the machine's: the
        // stop's text stands, and nothing is counted or sent again.
        if (!active()) return stop();
        switch (answer) {
        case Answer::ACK: break;
        case Answer::NAK:
            ++consecutive;
            ++total;
            break;
        case Answer::CAN: return fail(Reason::TOO_LARGE, kMsgTooLarge, kBoxTooLargeOrChecksum);
        case Answer::EOT: return fail(Reason::CHECKSUM, kMsgChecksumError, kBoxTooLargeOrChecksum);
        case Answer::STRAY:
            // Bytes that mean nothing, up to the end of the wait: a noisy
            // line. Counted once towards the transfer's limit, so that a
            // machine that is gone fails in the end however noisy the line,
            // but never towards the limit in a row, so that a stray byte
            // now and then fails nothing.
            answerLost = true;
            ++total;
            break;
        case Answer::NONE:
            // Nothing came: the same data goes again under the next number.
            answerLost = true;
            link.channel.afterAnswer();
            ++consecutive;
            ++total;
            seat.sayMore(kMsgResending);
            break;
        }
        if (consecutive > MAX_CONSECUTIVE_FAILURES || total > MAX_TOTAL_FAILURES)
            return fail(Reason::TIMEOUT, kMsgTransferTimedOut, kMsgTransferTimedOut);
        // Complete only once a block has been acknowledged, so that no
        // image, however short, counts as written without an answer.
        if (acknowledged > 0 && static_cast<size_t>(acknowledged) * BLOCK_SIZE >= image.size())
            return true;
    }
}

bool Transfer::complete(uint32_t startMs) {
    if (!active()) return stop();
    // The end of image is what makes the machine keep the blocks. Once it
    // is on its way there is nothing left to stop: a stop now would report
    // as stopped an upgrade that the machine completes.
    run.endOfImageSent = true;
    // What came before the end goes out was owed to a frame that the tool
    // had taken as answered already: an answer byte among it is one too
    // many.
    lookAtWaiting(false);
    // An end that did not go out leaves no upgrade to report, however many
    // blocks were acknowledged. Only its own bytes decide: a line error
    // that the port reported before them is no proof that they were lost.
    const uint64_t endSentAtUs = clock.nowUs();
    if (LinkSendBytesAlone(link, kEndOfImage) != 0) return lostDevice();
    uint32_t elapsed = clock.tickCount() - startMs;
    link.report.phase(RunPhase::ENDING);
    seat.fillProgress();
    seat.sayMore(std::string(kMsgUpgradeDone) + SecondsText(elapsed) + kMsgSeconds);
    seat.countUpgrade();
    clock.delay(SETTLE_BEFORE_BEEP_US);
    lookAfterTheEnd(endSentAtUs);
    // A line error on the way leaves the last answers in doubt.
    const bool confirmed = !answerLost && !answerAdrift && run.LinkStatus == 0;
    if (!confirmed && lineFasterThanRate()) link.report.answersBeforeTheirTime();
    link.report.completed(confirmed);
    if (!confirmed) seat.sayMore(kMsgBlockAnswerLost);
    seat.beep(BEEP_HZ, BEEP_MS);
    seat.hideProgress();
    seat.startClock();
    return true;
}

// The loader awaits no answer to the end of image, and some give it one
// all the same, as a receiver of blocks acknowledges the end of a file:
// exactly one ACK or NAK, no sooner than the end can have crossed the line
// and been answered, and nothing else that is an answer, is that answer.
// Any other answer byte since the end went out (a second one, a CAN, an
// EOT, one too soon) was owed to a frame that the tool had taken as
// answered already. So is one that may have come too soon: the bridge
// tells no time, and over USB a drift of the answers shows nowhere else.
void Transfer::lookAfterTheEnd(uint64_t endSentAtUs) {
    std::vector<uint64_t> arrived;
    const std::string after = LinkTakeWaiting(link, &arrived);
    const uint64_t earliestUs = endSentAtUs + EarliestAnswerUs(link.lineRate, kEndOfImage.size());
    int answers = 0;
    bool endsAnswer = false;
    for (size_t i = 0; i < after.size(); ++i) {
        const Answer a = AnswerOf(static_cast<uint8_t>(after[i]));
        if (a == Answer::STRAY) continue;
        ++answers;
        endsAnswer = (a == Answer::ACK || a == Answer::NAK) && arrived[i] != ARRIVAL_UNKNOWN &&
                     arrived[i] >= earliestUs;
    }
    if (answers > 1 || (answers == 1 && !endsAnswer)) answerAdrift = true;
}

}  // namespace

std::string BuildBlockFrame(const std::string& image, size_t n, uint8_t sequence) {
    std::string data(BLOCK_SIZE, static_cast<char>(BLOCK_FILL));
    size_t from = n * BLOCK_SIZE;
    if (from < image.size())
        data.replace(0, std::min(BLOCK_SIZE, image.size() - from), image, from, BLOCK_SIZE);
    uint16_t sum = Checksum16(data);
    std::string frame;
    frame.reserve(BLOCK_FRAME_SIZE);
    frame += static_cast<char>(0x01);
    frame += static_cast<char>(sequence);
    frame += static_cast<char>(0xFF - sequence);
    frame += data;
    frame += static_cast<char>(sum >> 8);
    frame += static_cast<char>(sum & 0xFF);
    return frame;
}

bool TransferFirmware(Link& link) {
    Transfer t{link, link.seat, link.clock, link.run};
    switch (JudgePackage(link)) {
    case PackageVerdict::GOES_IN: break;
    case PackageVerdict::REFUSED: return false;
    case PackageVerdict::STOPPED: return t.stop();
    }
    uint32_t startMs = 0;
    if (!t.startAndAnswer(&startMs)) return false;
    if (!t.sendBlocks()) return false;
    return t.complete(startMs);
}

}  // namespace mub

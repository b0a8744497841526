#include "link/line_channel.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "link/link.h"

namespace mub {
namespace {

// A receive waits this long for the first bytes, sleeping until they come;
// from then on it polls the buffer once a millisecond and gives up this
// many polls after the last byte came. A frame can reach the buffer in two
// deliveries of the port's listening thread (under Wine its first byte
// alone, the rest at the thread's next cycle): the polls, each at least a
// millisecond, wait for the rest as the receive always did.
constexpr int32_t FIRST_BYTES_US = 21000;
constexpr int32_t POLL_US = 1000;
constexpr int IDLE_POLLS = 20;
// A frame of the machine's is at most this long: a payload of 255 bytes.
constexpr size_t LONGEST_FRAME = 255 + 5;
// Whether what has come is the whole answer: count bytes, or a frame,
// which has no length of its own here and ends at a line break.
bool ReceiveDone(ReceiveBuffer& buffer, size_t count, bool frameByLength) {
    if (count != 0) return buffer.size() >= count;
    return buffer.endsWith("\r\n") || (frameByLength && buffer.holdsWholeFrame());
}

bool IsAnswer(uint8_t b) { return b == ACK || b == NAK || b == CAN || b == EOT; }

// The byte that stands for one the port received with a line error: it
// means nothing to any wait of the link, so that such a byte is read as an
// answer spoilt on the line, whatever it seemed to be.
constexpr uint8_t SPOILT_BYTE = 0x00;
// The error flag of a break on the line (CE_BREAK): the other end is gone
// or reset, whatever bytes came beside it.
constexpr uint32_t LINE_BREAK = 0x0010;

}  // namespace

int32_t LineChannel::receiveWaitUs() const {
    return std::max(FIRST_BYTES_US, line_.answerHoldUs());
}

LineOpen LineChannel::open(int32_t place, int32_t rate) {
    line_.close();
    run_.LinkStatus = 0;
    lineError_.set(std::string());
    rate_ = rate;
    if (!line_.open(place, rate, *this)) return line_.noSuchPort() ? LineOpen::ABSENT : LineOpen::FAILED;
    if (run_.LinkStatus == 0) return LineOpen::OPEN;
    line_.close();
    return LineOpen::FAULTY;
}

uint32_t LineChannel::send(const std::string& bytes, bool discardReceived) {
    // The line first: what it hands over meanwhile is dropped with the
    // buffer.
    if (discardReceived) {
        line_.purgeInput();
        buffer_.clear();
    }
    heard_ = false;
    sentAtUs_ = clock_.nowUs();
    return line_.send(bytes) ? 0 : LINK_NO_DEVICE;
}

std::string LineChannel::receive(size_t count, std::vector<uint64_t>* arrivedUs) {
    // A line that stays silent costs one sleep, which the listening thread
    // ends as it hands the first bytes over; the poll that would have seen
    // them is this wake.
    // A line that holds answers back (a network serial server) gets as long
    // for the first bytes, and for each pause within an answer, as it may
    // hold them: an answer that came later would be lost to the next
    // exchange's purge, or taken as its answer.
    const int32_t firstUs = receiveWaitUs();
    buffer_.wakeOnAppend(&clock_);
    bool came = clock_.delayUntil(firstUs, [&] { return buffer_.size() > 0; });
    buffer_.wakeOnAppend(nullptr);
    // Over such a line a frame is also whole once its length byte says so:
    // the pause that otherwise ends it lasts as long as the line's hold.
    const bool frameByLength = line_.answerHoldUs() > IDLE_POLLS * POLL_US;
    if (came && !ReceiveDone(buffer_, count, frameByLength)) {
        // Bytes that keep trickling in keep the receive going, but never
        // for longer than the whole answer takes on the line after its first
        // byte, and the time a first byte gets: a line that never falls
        // quiet (noise) does not hold the receive for ever.
        const uint64_t endUs = clock_.nowUs() +
                               LineTimeUs(rate_, count == 0 ? LONGEST_FRAME : count) +
                               static_cast<uint64_t>(firstUs);
        const int idlePolls = std::max(IDLE_POLLS, line_.answerHoldUs() / POLL_US);
        size_t seen = buffer_.size();
        for (int idle = 1;;) {
            clock_.delay(POLL_US);
            size_t now = buffer_.size();
            if (ReceiveDone(buffer_, count, frameByLength)) break;
            if (clock_.nowUs() >= endUs) break;
            if (now > seen) idle = 0;
            seen = now;
            if (++idle > idlePolls) break;
        }
    }
    // Only the buffer is emptied. Purging the port here as well would drop
    // whatever has reached the port but not yet the buffer, an
    // acknowledgement just after a poll among it (the listening thread hands
    // bytes over in cycles); the send of the next exchange purges anyway.
    return buffer_.take(arrivedUs);
}

void LineChannel::close() {
    if (closeAfterAnswer_ && awaiting_ && line_.isOpen()) {
        // Real time, and no messages served: the stop that closes is being
        // served already.
        const uint64_t endUs = sentAtUs_ + uint64_t{BLOCK_REPLY_WAIT_MS} * 1000;
        while (!heard_ && clock_.nowUs() < endUs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    awaiting_ = false;
    line_.close();
}

// Only an answer ends a close's wait, and only one that can be the
// machine's answer to the frame: a noisy line brings stray bytes long
// before the machine's answer to a frame still on its way.
void LineChannel::onLinkData(const uint8_t* bytes, int32_t count) {
    if (count <= 0) return;
    const bool spoilt = spoilt_.exchange(false);
    queued_ = false;
    const uint64_t now = clock_.nowUs();
    if (spoilt) {
        const std::vector<uint8_t> marks(static_cast<size_t>(count), SPOILT_BYTE);
        buffer_.append(marks.data(), marks.size(), now);
        return;
    }
    const uint64_t earliest =
        sentAtUs_ + EarliestAnswerUs(rate_, BLOCK_FRAME_SIZE);
    for (int32_t i = 0; i < count; ++i)
        if (IsAnswer(bytes[i]) && now >= earliest) heard_ = true;
    buffer_.append(bytes, static_cast<size_t>(count), now);
}

// The port tells what waits to be read before the errors it came with. A
// line error beside bytes is noise on a line that is there: those bytes
// are spoilt, and the link goes on. One on a quiet line, and a break, mean
// that the other end is gone.
void LineChannel::onLinkLineState(uint32_t, uint32_t inputQueue, uint32_t errorFlags, uint32_t) {
    if (inputQueue > 0) queued_ = true;
    if (errorFlags == 0) return;
    if (queued_ && !(errorFlags & LINE_BREAK))
        spoilt_ = true;
    else
        run_.LinkStatus = errorFlags;
}

void LineChannel::onLinkError(const std::string& text) {
    lineError_.set(text);
    run_.LinkStatus = LINK_NO_DEVICE;
}

}  // namespace mub

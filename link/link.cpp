#include "link/link.h"

#include <vector>

namespace mub {
namespace {

// Over COM a receive waits this long for the first bytes, sleeping until
// they come; from then on it polls the buffer once a millisecond and gives
// up this many polls after the last byte came. A frame can reach the
// buffer in two deliveries of the port's listening thread (under Wine its
// first byte alone, the rest at the thread's next cycle): the polls, each at
// least a millisecond, wait for the rest as the receive always did.
constexpr int32_t COM_FIRST_BYTES_US = 21000;
constexpr int32_t COM_POLL_US = 1000;
constexpr int COM_IDLE_POLLS = 20;
// A frame of the machine's is at most this long: a payload of 255 bytes.
constexpr size_t LONGEST_FRAME = 255 + 5;
// A look at what the bridge holds reads this much at a time, and a few
// times at most: a line that never falls quiet cannot hold it.
constexpr size_t WAITING_READ_SIZE = 256;
constexpr int WAITING_READS = 4;
// Over USB the header of a frame gets this long.
constexpr int32_t FRAME_HEADER_TIMEOUT_MS = 60;
constexpr size_t FRAME_HEADER_SIZE = 3;

// What the bridge handed over: its count taken as a signed 16-bit number,
// never more than was asked for.
size_t CountRead(int32_t count, size_t asked) {
    int16_t n = static_cast<int16_t>(count);
    if (n <= 0) return 0;
    return static_cast<size_t>(n) < asked ? static_cast<size_t>(n) : asked;
}

// One bridge read into a zeroed buffer of count bytes; *got is what the
// bridge says arrived.
std::vector<uint8_t> BridgeRead(Link& link, size_t count, int32_t timeoutMs, size_t* got) {
    std::vector<uint8_t> buffer(count, 0);
    link.bridgeConfig.readTimeout = timeoutMs;
    int32_t n = 0;
    link.bridge.read(link.bridgeConfig, buffer.data(), static_cast<int32_t>(count), &n);
    *got = CountRead(n, count);
    return buffer;
}

std::string UsbReceiveFixed(Link& link, size_t count) {
    size_t got = 0;
    std::vector<uint8_t> buffer =
        BridgeRead(link, count, LINK_MS_PER_BYTE * static_cast<int32_t>(count), &got);
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
}

std::string UsbReceiveFrame(Link& link) {
    size_t got = 0;
    std::vector<uint8_t> header = BridgeRead(link, FRAME_HEADER_SIZE, FRAME_HEADER_TIMEOUT_MS, &got);
    if (got < FRAME_HEADER_SIZE) return std::string();
    // The payload and the two checksum bytes. Whatever the second read
    // reports, all of its buffer is kept: bytes that did not come stay zero
    // and the frame then fails its checksum.
    size_t rest = static_cast<size_t>(header[2]) + 2;
    std::vector<uint8_t> tail = BridgeRead(link, rest, LINK_MS_PER_BYTE * static_cast<int32_t>(rest), &got);
    std::string frame(header.begin(), header.end());
    frame.append(tail.begin(), tail.end());
    return frame;
}

// Whether what has come is the whole answer: count bytes, or over COM a
// frame, which has no length of its own here and ends at a line break.
bool ComReceiveDone(ReceiveBuffer& buffer, size_t count) {
    return count == 0 ? buffer.endsWith("\r\n") : buffer.size() >= count;
}

std::string ComReceive(Link& link, size_t count, std::vector<uint64_t>* arrivals = nullptr) {
    ReceiveBuffer& buffer = link.run.receiveBuffer;
    // A line that stays silent costs one sleep, which the listening thread
    // ends as it hands the first bytes over; the poll that would have seen
    // them is this wake.
    buffer.wakeOnAppend(&link.shell);
    bool came = link.shell.delayUntil(COM_FIRST_BYTES_US, [&] { return buffer.size() > 0; });
    buffer.wakeOnAppend(nullptr);
    if (came && !ComReceiveDone(buffer, count)) {
        // Bytes that keep trickling in keep the receive going, but never
        // for longer than the whole answer takes on the line after its first
        // byte, and the time a first byte gets: a line that never falls
        // quiet (noise) does not hold the receive for ever.
        const uint64_t endUs = link.shell.nowUs() +
                               LineTimeUs(link, count == 0 ? LONGEST_FRAME : count) +
                               COM_FIRST_BYTES_US;
        size_t seen = buffer.size();
        for (int idle = 1;;) {
            link.shell.delay(COM_POLL_US);
            size_t now = buffer.size();
            if (ComReceiveDone(buffer, count)) break;
            if (link.shell.nowUs() >= endUs) break;
            if (now > seen) idle = 0;
            seen = now;
            if (++idle > COM_IDLE_POLLS) break;
        }
    }
    // Only the buffer is emptied. Purging the port here as well would drop
    // whatever has reached the port but not yet the buffer, an
    // acknowledgement just after a poll among it (the listening thread hands
    // bytes over in cycles); the send of the next exchange purges anyway.
    return buffer.take(arrivals);
}

}  // namespace

namespace {

// The bytes out, and whether they went: the bridge's status, or over COM
// LINK_NO_DEVICE when the port wrote nothing. Over COM what has been
// received so far is discarded first, unless the caller has looked at it
// and wants every byte still on its way kept for the next receive.
uint32_t SendBytes(Link& link, const std::string& bytes, bool discardReceived) {
    if (link.mode == LinkMode::USB) {
        link.bridgeConfig.writeTimeout = LINK_MS_PER_BYTE * static_cast<int32_t>(bytes.size());
        int32_t written = 0;
        const uint8_t* data =
            bytes.empty() ? nullptr : reinterpret_cast<const uint8_t*>(bytes.data());
        return link.bridge.write(link.bridgeConfig, data, static_cast<int32_t>(bytes.size()),
                                 &written);
    }
    if (discardReceived) {
        link.run.receiveBuffer.clear();
        link.serial.purgeInput();
    }
    return link.serial.send(bytes) ? 0 : LINK_NO_DEVICE;
}

// An error that a handler reported since the port opened surfaces at every
// send over COM until the next port is opened.
uint32_t WithLineStatus(Link& link, uint32_t status) {
    return status != 0 || link.mode == LinkMode::USB ? status : link.run.LinkStatus.load();
}

}  // namespace

uint32_t LinkSend(Link& link, const std::string& bytes) {
    return WithLineStatus(link, SendBytes(link, bytes, true));
}

uint32_t LinkSendKeepingInput(Link& link, const std::string& bytes) {
    uint32_t status = WithLineStatus(link, SendBytes(link, bytes, false));
    link.run.LinkStatus = status;
    return status;
}

uint32_t LinkSendBytesAlone(Link& link, const std::string& bytes) {
    return SendBytes(link, bytes, false);
}

std::string LinkTakeWaiting(Link& link) {
    if (link.mode == LinkMode::COM) return link.run.receiveBuffer.take();
    std::string waiting;
    for (int reads = 0; reads < WAITING_READS; ++reads) {
        size_t got = 0;
        std::vector<uint8_t> buffer = BridgeRead(link, WAITING_READ_SIZE, 0, &got);
        waiting.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < WAITING_READ_SIZE) break;
    }
    return waiting;
}

uint64_t LineTimeUs(const Link& link, size_t bytes) {
    const uint64_t rate = static_cast<uint64_t>(link.lineRate > 0 ? link.lineRate : BAUD_ITEMS[0].rate);
    return bytes * 10 * 1000000 / rate;
}

uint32_t LinkSendKeepingStatus(Link& link, const std::string& bytes) {
    uint32_t status = LinkSend(link, bytes);
    link.run.LinkStatus = status;
    return status;
}

void EndLink(Link& link) {
    if (link.mode == LinkMode::USB) link.bridge.disconnect(link.bridgeConfig);
    link.serial.close();
}

std::string LinkReceive(Link& link, size_t count, bool fixedLength) {
    if (link.mode == LinkMode::COM) return ComReceive(link, fixedLength ? count : 0);
    return fixedLength ? UsbReceiveFixed(link, count) : UsbReceiveFrame(link);
}

std::string LinkReceiveTimed(Link& link, size_t count, std::vector<uint64_t>* arrivedUs) {
    std::string bytes;
    if (link.mode == LinkMode::COM) {
        bytes = ComReceive(link, count, arrivedUs);
    } else {
        bytes = UsbReceiveFixed(link, count);
        arrivedUs->assign(bytes.size(), ARRIVAL_UNKNOWN);
    }
    // What nobody noted the time of came by now at the latest.
    const uint64_t now = link.shell.nowUs();
    for (uint64_t& at : *arrivedUs)
        if (at == ARRIVAL_UNKNOWN) at = now;
    return bytes;
}

uint16_t Checksum16(const std::string& bytes) {
    uint16_t sum = 0;
    for (unsigned char b : bytes) sum = static_cast<uint16_t>(sum + b);
    return sum;
}

std::string BuildReplyFrame(const std::string& payload) {
    uint16_t sum = Checksum16(payload);
    std::string frame;
    frame.reserve(payload.size() + 5);
    frame += static_cast<char>(FRAME_START_1);
    frame += static_cast<char>(FRAME_START_2);
    frame += static_cast<char>(payload.size() & 0xFF);
    frame += payload;
    frame += static_cast<char>(sum >> 8);
    frame += static_cast<char>(sum & 0xFF);
    return frame;
}

bool ParseReplyFrame(const std::string& r, std::string* payload) {
    if (r.size() < 2 || static_cast<uint8_t>(r[0]) != FRAME_START_1 ||
        static_cast<uint8_t>(r[1]) != FRAME_START_2)
        return false;
    size_t n = r.size() > 2 ? static_cast<uint8_t>(r[2]) : 0;
    if (r.size() < 5 || n != r.size() - 5) return false;
    std::string body = r.substr(3, n);
    uint16_t sum = Checksum16(body);
    if (static_cast<uint8_t>(r[3 + n]) != (sum >> 8) ||
        static_cast<uint8_t>(r[4 + n]) != (sum & 0xFF))
        return false;
    *payload = std::move(body);
    return true;
}

void SerialHandlers::onLinkData(const uint8_t* bytes, int32_t count) {
    if (count > 0)
        run_.receiveBuffer.append(bytes, static_cast<size_t>(count),
                                  clock_ ? clock_->nowUs() : ARRIVAL_UNKNOWN);
}

void SerialHandlers::onLinkEvent(int32_t) {}

void SerialHandlers::onLinkLineState(uint32_t, uint32_t, uint32_t errorFlags, uint32_t) {
    if (errorFlags > 0) run_.LinkStatus = errorFlags;
}

void SerialHandlers::onLinkError(const std::string& text) {
    run_.lineError.set(text);
    run_.LinkStatus = LINK_NO_DEVICE;
}

}  // namespace mub

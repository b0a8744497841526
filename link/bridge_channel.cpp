#include "link/bridge_channel.h"


namespace mub {
namespace {

// A look at what the bridge holds reads this much at a time, and a few
// times at most: a line that never falls quiet cannot hold it.
constexpr size_t WAITING_READ_SIZE = 256;
constexpr int WAITING_READS = 4;
// The header of a frame gets this long.
constexpr int32_t FRAME_HEADER_TIMEOUT_MS = 60;
constexpr size_t FRAME_HEADER_SIZE = 3;

// What the bridge handed over: its count taken as a signed 16-bit number,
// never more than was asked for.
size_t CountRead(int32_t count, size_t asked) {
    int16_t n = static_cast<int16_t>(count);
    if (n <= 0) return 0;
    return static_cast<size_t>(n) < asked ? static_cast<size_t>(n) : asked;
}

}  // namespace

uint32_t BridgeChannel::connect() {
    uint32_t status = bridge_.connect(config_, BRIDGE_DEVICE_NUMBER);
    bridge_.clear(config_);
    return status;
}

// A device number taken, or another error of the bridge's, is a failure
// of the line; no device behind it is one more step of a search.
LineOpen BridgeChannel::open(int32_t, int32_t rate) {
    const uint32_t status = connect();
    openStatus_ = status;
    if (status != 0) return status == LINK_NO_DEVICE ? LineOpen::ABSENT : LineOpen::FAILED;
    BridgeMode mode = MakeBridgeMode(BaudIndexOf(rate));
    bridge_.setMode(config_, mode, sizeof mode.bytes);
    return LineOpen::OPEN;
}

uint32_t BridgeChannel::send(const std::string& bytes, bool) {
    config_.writeTimeout = LINK_MS_PER_BYTE * static_cast<int32_t>(bytes.size());
    int32_t written = 0;
    const uint8_t* data = bytes.empty() ? nullptr : reinterpret_cast<const uint8_t*>(bytes.data());
    return bridge_.write(config_, data, static_cast<int32_t>(bytes.size()), &written);
}

// One bridge read into a zeroed buffer of count bytes; *got is what the
// bridge says arrived.
std::vector<uint8_t> BridgeChannel::read(size_t count, int32_t timeoutMs, size_t* got) {
    std::vector<uint8_t> buffer(count, 0);
    config_.readTimeout = timeoutMs;
    int32_t n = 0;
    bridge_.read(config_, buffer.data(), static_cast<int32_t>(count), &n);
    *got = CountRead(n, count);
    return buffer;
}

std::string BridgeChannel::receiveFixed(size_t count) {
    size_t got = 0;
    std::vector<uint8_t> buffer = read(count, LINK_MS_PER_BYTE * static_cast<int32_t>(count), &got);
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
}

std::string BridgeChannel::receiveFrame() {
    size_t got = 0;
    std::vector<uint8_t> header = read(FRAME_HEADER_SIZE, FRAME_HEADER_TIMEOUT_MS, &got);
    if (got < FRAME_HEADER_SIZE) return std::string();
    // The payload and the two checksum bytes. Whatever the second read
    // reports, all of its buffer is kept: bytes that did not come stay zero
    // and the frame then fails its checksum.
    size_t rest = static_cast<size_t>(header[2]) + 2;
    std::vector<uint8_t> tail = read(rest, LINK_MS_PER_BYTE * static_cast<int32_t>(rest), &got);
    std::string frame(header.begin(), header.end());
    frame.append(tail.begin(), tail.end());
    return frame;
}

std::string BridgeChannel::receive(size_t count, std::vector<uint64_t>* arrivedUs) {
    std::string bytes = count == 0 ? receiveFrame() : receiveFixed(count);
    // The bridge tells no time of its own.
    arrivedUs->assign(bytes.size(), ARRIVAL_UNKNOWN);
    return bytes;
}

std::string BridgeChannel::takeWaiting(std::vector<uint64_t>* arrivedUs) {
    std::string waiting;
    for (int reads = 0; reads < WAITING_READS; ++reads) {
        size_t got = 0;
        std::vector<uint8_t> buffer = read(WAITING_READ_SIZE, 0, &got);
        waiting.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < WAITING_READ_SIZE) break;
    }
    arrivedUs->assign(waiting.size(), ARRIVAL_UNKNOWN);
    return waiting;
}

}  // namespace mub

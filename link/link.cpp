#include "link/link.h"

#include <vector>


namespace mub {

uint32_t LinkSend(Link& link, const std::string& bytes) {
    const uint32_t status = link.channel.send(bytes, true);
    return status != 0 ? status : link.channel.lineStatus();
}

uint32_t LinkSendKeepingStatus(Link& link, const std::string& bytes) {
    uint32_t status = LinkSend(link, bytes);
    link.run.LinkStatus = status;
    return status;
}

uint32_t LinkSendKeepingInput(Link& link, const std::string& bytes) {
    uint32_t status = link.channel.send(bytes, false);
    if (status == 0) status = link.channel.lineStatus();
    link.run.LinkStatus = status;
    return status;
}

uint32_t LinkSendBytesAlone(Link& link, const std::string& bytes) {
    return link.channel.send(bytes, false);
}

std::string LinkTakeWaiting(Link& link) {
    std::vector<uint64_t> arrived;
    return link.channel.takeWaiting(&arrived);
}

std::string LinkTakeWaiting(Link& link, std::vector<uint64_t>* arrivedUs) {
    return link.channel.takeWaiting(arrivedUs);
}

uint64_t LineTimeUs(int32_t rate, size_t bytes) {
    const uint64_t r = static_cast<uint64_t>(rate > 0 ? rate : BAUD_ITEMS[0].rate);
    return bytes * 10 * 1000000 / r;
}

uint64_t EarliestAnswerUs(int32_t rate, size_t bytes) {
    if (rate <= 0) return 0;
    return LineTimeUs(rate, bytes + 1) * 97 / 100;
}

void SayFailure(Link& link, Reason reason, const char* text, const char* boxText) {
    link.report.fail(reason);
    link.seat.say(text);
    link.seat.alert(boxText);
}

void EndLink(Link& link) { link.channel.close(); }

std::string LinkReceive(Link& link, size_t count, bool fixedLength) {
    std::vector<uint64_t> arrived;
    return link.channel.receive(fixedLength ? count : 0, &arrived);
}

std::string LinkReceiveTimed(Link& link, size_t count, std::vector<uint64_t>* arrivedUs) {
    std::string bytes = link.channel.receive(count, arrivedUs);
    // What nobody noted the time of came by now at the latest.
    const uint64_t now = link.clock.nowUs();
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

}  // namespace mub

#include "tools/emulator/machine_wire.h"

namespace mub::emu {

uint16_t WireSum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += data[i];
    return static_cast<uint16_t>(sum & 0xFFFF);
}

uint16_t WireSum(const std::string& bytes) {
    return WireSum(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string MakeAnswerFrame(const std::string& payload) {
    uint16_t sum = WireSum(payload);
    std::string frame;
    frame.reserve(payload.size() + 5);
    frame += static_cast<char>(SOH);
    frame += static_cast<char>(FRAME_MARK);
    frame += static_cast<char>(payload.size() & 0xFF);
    frame += payload;
    frame += static_cast<char>(sum >> 8);
    frame += static_cast<char>(sum & 0xFF);
    return frame;
}

bool ReadAnswerFrame(const std::string& frame, std::string* payload) {
    if (frame.size() < 5) return false;
    auto at = [&](size_t i) { return static_cast<uint8_t>(frame[i]); };
    if (at(0) != SOH || at(1) != FRAME_MARK) return false;
    size_t n = at(2);
    if (frame.size() != n + 5) return false;
    std::string body = frame.substr(3, n);
    uint16_t sum = WireSum(body);
    if (at(3 + n) != (sum >> 8) || at(4 + n) != (sum & 0xFF)) return false;
    *payload = body;
    return true;
}

}  // namespace mub::emu

// The machine's side of the wire: the bytes its loader knows and the framing
// of its answers. Kept apart from the program's own framing on purpose, so
// that a fault in one cannot hide in the other when they talk to each other.
#pragma once

#include <cstdint>
#include <string>

namespace mub::emu {

constexpr uint8_t SOH = 0x01;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t PROBE = 0x7F;
constexpr uint8_t START_UPDATE = 0x5E;
constexpr uint8_t BLOCK_REQUEST = 'C';
constexpr uint8_t FRAME_MARK = 0xA5;

constexpr size_t BLOCK_DATA_SIZE = 128;
constexpr size_t BLOCK_FRAME_SIZE = 3 + BLOCK_DATA_SIZE + 2;
constexpr size_t END_OF_IMAGE_SIZE = 4;  // 04 00 00 00
constexpr size_t MAX_FRAME_PAYLOAD = 255;

// Additive 16-bit sum of the bytes, modulo 65536.
uint16_t WireSum(const uint8_t* data, size_t length);
uint16_t WireSum(const std::string& bytes);

// 01 A5 N payload sumHigh sumLow. The payload must not exceed 255 bytes.
std::string MakeAnswerFrame(const std::string& payload);

// Whether a complete frame of N + 5 bytes is well formed; fills the payload.
bool ReadAnswerFrame(const std::string& frame, std::string* payload);

}  // namespace mub::emu

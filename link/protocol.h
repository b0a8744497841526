// The machine's loader on the wire: the bytes it is sent and answers with,
// and the sizes of its frames, as every part of the link speaks them.
//
// Reply frame (the machine's answers, and the host's identity answers):
//   0x01 0xA5 N payload[N] sum-high sum-low
// where the sum is the 16-bit sum of the payload only.
//
// Block frame: 0x01, sequence s, 255 - s, 128 image bytes, the 16-bit sum
// of those bytes high byte first. The sequence rises before every frame
// sent, resends included, as the loaders in the field expect.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mub {

constexpr uint8_t FRAME_START_1 = 0x01;
constexpr uint8_t FRAME_START_2 = 0xA5;

// The connection: the probe that the loader answers with its tag, and the
// three identity queries.
constexpr uint8_t PROBE_BYTE = 0x7F;
constexpr char QUERY_MODEL = 'M';
constexpr char QUERY_HARDWARE_VERSION = 'P';
constexpr char QUERY_SOFTWARE_VERSION = 'F';

// The transfer: the start byte, the loader's request for the first block,
// and its answers to a block frame.
constexpr uint8_t START_UPDATE = 0x5E;
constexpr uint8_t BLOCK_REQUEST = 'C';
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t EOT = 0x04;
constexpr size_t BLOCK_SIZE = 128;
constexpr size_t BLOCK_FRAME_SIZE = BLOCK_SIZE + 5;
// How long a block frame's answer may take.
constexpr uint32_t BLOCK_REPLY_WAIT_MS = 1000;
// What fills the last block beyond the image: the value of erased flash.
constexpr uint8_t BLOCK_FILL = 0xFF;

}  // namespace mub

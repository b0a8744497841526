// TransferFirmware: writes the loaded package's image into the machine that
// ConnectAndIdentify has just reached. It decides first whether the package
// may go into this machine (link/package_verdict.h), then starts the update, answers the loader's questions about the
// package, sends the image in 128-byte block frames, each acknowledged,
// with retries and time-outs, ends the image and reports the elapsed time.
//
// Block frame: 0x01, sequence s, 255 - s, 128 image bytes, Checksum16 of
// those bytes high byte first. The sequence rises before every frame sent,
// resends included, as the loaders in the field expect.
#pragma once

#include <cstdint>
#include <string>

#include "link/link.h"

namespace mub {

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

// True when the machine acknowledged every block and the end of the image
// was sent; false otherwise, having said why where there was anything to
// say. Only a stop ends the link itself.
bool TransferFirmware(Link& link);

// Block n of the image under sequence number s.
std::string BuildBlockFrame(const std::string& image, size_t n, uint8_t sequence);

}  // namespace mub

// TransferFirmware: writes the loaded package's image into the machine that
// ConnectAndIdentify has just reached. It decides first whether the package
// may go into this machine (link/package_verdict.h), then starts the update, answers the loader's questions about the
// package, sends the image in 128-byte block frames, each acknowledged,
// with retries and time-outs, ends the image and reports the elapsed time.
// The frames and bytes it speaks: link/protocol.h.
#pragma once

#include <cstdint>
#include <string>

#include "link/link.h"
#include "link/protocol.h"

namespace mub {

// True when the machine acknowledged every block and the end of the image
// was sent; false otherwise, having said why where there was anything to
// say. Only a stop ends the link itself.
bool TransferFirmware(Link& link);

// Block n of the image under sequence number s.
std::string BuildBlockFrame(const std::string& image, size_t n, uint8_t sequence);

}  // namespace mub

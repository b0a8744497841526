// The kernel's timer of a test's TCP connection, read where Linux shows it
// (/proc/net/tcp; under Wine through the Z: drive, which is Linux's root):
// what a socket option asked for shows there as the kernel acts on it,
// whichever system's calls set it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace mub::test {

// The timer of the IPv4 connection to the local port: its kind (0 none, 1
// retransmission, 2 keepalive, ...) and the hundredths of a second until it
// fires. False when no connection goes there, or the table cannot be read.
inline bool KernelTcpTimer(uint16_t remotePort, int* kind, long* hundredths) {
#ifdef _WIN32
    std::ifstream table("Z:\\proc\\net\\tcp");
#else
    std::ifstream table("/proc/net/tcp");
#endif
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", remotePort);
    std::string line;
    std::getline(table, line);  // the column heads
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when ...
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues, timer;
        fields >> slot >> local >> peer >> state >> queues >> timer;
        // An established connection (state 01) whose other end is the port.
        if (state != "01" || peer.size() < 5 || peer.substr(peer.size() - 5) != remote) continue;
        const size_t colon = timer.find(':');
        if (colon == std::string::npos) return false;
        *kind = std::atoi(timer.substr(0, colon).c_str());
        *hundredths = std::strtol(timer.substr(colon + 1).c_str(), nullptr, 16);
        return true;
    }
    return false;
}

}  // namespace mub::test

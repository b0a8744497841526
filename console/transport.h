// How one run of `mubtool upgrade` reaches its machine: the serial line of
// a COM port (Windows) or a tty (Linux), or the bridge library beside the
// tool (Windows, USB). One file per platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/serial_line.h"
#include "base/clock.h"
#include "link/line_channel.h"
#include "link/link.h"
#include "link/run_state.h"

namespace mub::tool {

// Where a run's machine is: its port in the output ("COM3", "/dev/ttyUSB0",
// "USB", "tcp:HOST:PORT", "rfc2217:HOST:PORT"), the operator's name for the
// machine (PATH=LABEL; may be empty), the link mode, and the port number,
// the tty path or the address of a network serial server (a box that
// bridges a TCP port to the machine's serial line, whose port runs at the
// rate of --baud as a tty does: set so on the box, or by the tool over
// RFC 2217).
struct Endpoint {
    std::string label;
    std::string machineLabel;
    LinkMode mode = LinkMode::COM;
    int32_t portNumber = 0;
    std::string ttyPath;
    std::string tcpHost;
    uint16_t tcpPort = 0;
    bool rfc2217 = false;
};

// The options that name endpoints on this platform, for the help text and
// the argument check: "--port N" and "--usb" on Windows, "--tty PATH" on
// Linux.
extern const bool HAS_COM_PORTS;
extern const bool HAS_TTYS;
extern const bool HAS_BRIDGE;

// One run's way to its machine: the channel, and what it is made of.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Channel& channel() = 0;
    // How the connection reaches the machine over it.
    virtual Reach reach() const = 0;
};

// A serial line of the run's own (a COM port, a tty, a network serial
// server): the one port the run may open. Each runs at the rate of --baud,
// a server's port as well, so that a frame's time on the line bounds how
// soon its answer can come.
class LineTransport : public Transport {
public:
    // Over a serial line a stop's close waits for the answer of a block
    // frame on its way, so that the record counts every block the machine
    // took.
    LineTransport(std::unique_ptr<SerialLine> line, RunClock& clock, RunState& run)
        : line_(std::move(line)), channel_(*line_, clock, run) {
        channel_.closeAfterAnswer(true);
    }
    // The line ends before the channel it hands its bytes to.
    ~LineTransport() override { line_->close(); }
    Channel& channel() override { return channel_; }
    Reach reach() const override { return Reach::OWN_PORT; }

private:
    std::unique_ptr<SerialLine> line_;
    LineChannel channel_;
};

// The run's transport, for every kind of endpoint: here the network
// serial server, which every platform has, and the platform's own kinds in
// its file (PlatformTransport).
std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint, RunClock& clock, RunState& run);
std::unique_ptr<Transport> PlatformTransport(const Endpoint& endpoint, RunClock& clock, RunState& run);

// Whether the endpoint's device can serve a run, checked before any machine
// is contacted: false with the cause in *problem (a tty that does not
// exist or is not a terminal, a server's name that does not resolve, with
// the system's text). *device names the
// device itself, the same for every name of it (a tty's device number, a
// COM port's number), so that one device named twice is found out.
bool CheckEndpoint(const Endpoint& endpoint, std::string* device, std::string* problem);
bool CheckPlatformEndpoint(const Endpoint& endpoint, std::string* device, std::string* problem);

}  // namespace mub::tool

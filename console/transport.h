// How one run of `mubtool upgrade` reaches its machine: the serial line of
// a COM port (Windows) or a tty (Linux), or the bridge library beside the
// tool (Windows, USB). One file per platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/serial_line.h"
#include "base/shell.h"
#include "link/line_channel.h"
#include "link/run_state.h"

namespace mub::tool {

// Where a run's machine is: its port in the output ("COM3", "/dev/ttyUSB0",
// "USB", "tcp:HOST:PORT"), the operator's name for the machine
// (PATH=LABEL; may be empty), the link mode, and the port number, the tty
// path or the address of a network serial server (a box that bridges a
// TCP port to the machine's serial line, whose port runs at the rate of
// --baud as a tty does).
struct Endpoint {
    std::string label;
    std::string machineLabel;
    LinkMode mode = LinkMode::COM;
    int32_t portNumber = 0;
    std::string ttyPath;
    std::string tcpHost;
    uint16_t tcpPort = 0;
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
    // A block frame went out, or its answer came: over a serial line a
    // stop's close waits for the answer, so that the record counts every
    // block the machine took.
    virtual void frameSent() {}
    virtual void frameAnswered() {}
};

// A serial line of the run's own (a COM port, a tty, a network serial
// server): the one port the run may open. Each runs at the rate of --baud,
// a server's port as well, so that a frame's time on the line bounds how
// soon its answer can come.
class LineTransport : public Transport {
public:
    LineTransport(std::unique_ptr<SerialLine> line, Shell& shell, RunState& run)
        : line_(std::move(line)), channel_(*line_, shell, run, LineReach::OWN_PORT) {
        channel_.closeAfterAnswer(true);
    }
    Channel& channel() override { return channel_; }
    void frameSent() override { channel_.frameSent(); }
    void frameAnswered() override { channel_.frameAnswered(); }

private:
    std::unique_ptr<SerialLine> line_;
    LineChannel channel_;
};

// The run's transport, for every kind of endpoint: here the network
// serial server, which every platform has, and the platform's own kinds in
// its file (PlatformTransport).
std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint, Shell& shell, RunState& run);
std::unique_ptr<Transport> PlatformTransport(const Endpoint& endpoint, Shell& shell, RunState& run);

// Whether the endpoint's device can serve a run, checked before any machine
// is contacted: false with the cause in *problem (a tty that does not
// exist or is not a terminal, a server's name that does not resolve, with
// the system's text). *device names the
// device itself, the same for every name of it (a tty's device number, a
// COM port's number), so that one device named twice is found out.
bool CheckEndpoint(const Endpoint& endpoint, std::string* device, std::string* problem);
bool CheckPlatformEndpoint(const Endpoint& endpoint, std::string* device, std::string* problem);

}  // namespace mub::tool

// How one run of `mubtool upgrade` reaches its machine: the serial line of
// a COM port (Windows) or a tty (Linux), or the bridge library beside the
// tool (Windows, USB). One file per platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/serial_line.h"
#include "link/bridge.h"
#include "link/run_state.h"

namespace mub::tool {

// Where a run's machine is: its port in the output ("COM3", "/dev/ttyUSB0",
// "USB", "tcp:HOST:PORT"), the operator's name for the machine
// (PATH=LABEL; may be empty), the link mode, and the port number, the tty
// path or the address of a network serial server (a box that bridges a
// TCP port to the machine's serial line and holds the line's rate itself).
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

class Transport {
public:
    virtual ~Transport() = default;
    virtual SerialLine& serial() = 0;
    virtual Bridge& bridge() = 0;
};

std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint);

// Whether the endpoint's device can serve a run, checked before any machine
// is contacted: false with the cause in *problem (a tty that does not
// exist or is not a terminal, with the system's text). *device names the
// device itself, the same for every name of it (a tty's device number, a
// COM port's number), so that one device named twice is found out.
bool CheckEndpoint(const Endpoint& endpoint, std::string* device, std::string* problem);

}  // namespace mub::tool

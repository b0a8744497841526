#include "console/transport.h"

#include "link/bridge_channel.h"
#include "link/bridge_win.h"
#include "serial/serial_line_win.h"
#include "serial/serial_port.h"

namespace mub::tool {

const bool HAS_COM_PORTS = true;
const bool HAS_TTYS = false;
const bool HAS_BRIDGE = true;

namespace {

// The machine behind the bridge library, which is bound once for the
// process; only the USB run calls it.
class BridgeTransport : public Transport {
public:
    Channel& channel() override { return channel_; }
    Reach reach() const override { return Reach::BRIDGE; }

private:
    LibraryBridge bridge_;
    BridgeConfig config_ = PROGRAM_BRIDGE_CONFIG;
    BridgeChannel channel_{bridge_, config_};
};

// A COM port of the run's own: its port object, listening thread and all.
class PortLine : public SerialPortLine {
public:
    PortLine() : SerialPortLine(port_) {}

private:
    SerialPort port_;
};

}  // namespace

std::unique_ptr<Transport> PlatformTransport(const Endpoint& endpoint, RunClock& clock, RunState& run) {
    if (endpoint.mode == LinkMode::USB) return std::make_unique<BridgeTransport>();
    return std::make_unique<LineTransport>(std::make_unique<PortLine>(), clock, run);
}

}  // namespace mub::tool

namespace mub::tool {

// A COM port is its number, whichever way it was written; the bridge is one
// device for the process. Whether a port exists shows when it is opened.
bool CheckPlatformEndpoint(const Endpoint& endpoint, std::string* device, std::string*) {
    *device = endpoint.mode == LinkMode::USB ? "USB" : "COM" + std::to_string(endpoint.portNumber);
    return true;
}

}  // namespace mub::tool

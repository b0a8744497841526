#include "console/transport.h"

#include "link/bridge_win.h"
#include "serial/serial_line_win.h"
#include "serial/serial_port.h"

namespace mub::tool {

const bool HAS_COM_PORTS = true;
const bool HAS_TTYS = false;
const bool HAS_BRIDGE = true;

namespace {

// Each run its own port object, listening thread and all; the bridge
// library is bound once for the process, and only the USB run calls it.
class WinTransport : public Transport {
public:
    SerialLine& serial() override { return line_; }
    Bridge& bridge() override { return bridge_; }

private:
    SerialPort port_;
    SerialPortLine line_{port_};
    LibraryBridge bridge_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const Endpoint&) { return std::make_unique<WinTransport>(); }

}  // namespace mub::tool

namespace mub::tool {

// A COM port is its number, whichever way it was written; the bridge is one
// device for the process. Whether a port exists shows when it is opened.
bool CheckEndpoint(const Endpoint& endpoint, std::string* device, std::string*) {
    *device = endpoint.mode == LinkMode::USB ? "USB" : "COM" + std::to_string(endpoint.portNumber);
    return true;
}

}  // namespace mub::tool

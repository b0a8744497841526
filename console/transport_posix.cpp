#include "console/transport.h"

#include "serial/serial_line_posix.h"

namespace mub::tool {

const bool HAS_COM_PORTS = false;
const bool HAS_TTYS = true;
const bool HAS_BRIDGE = false;

namespace {

// Linux has no bridge library; a run over a tty never calls it.
class NoBridge : public Bridge {
public:
    uint32_t connect(BridgeConfig&, int32_t) override { return LINK_NO_DEVICE; }
    uint32_t disconnect(BridgeConfig&) override { return 0; }
    uint32_t setMode(BridgeConfig&, BridgeMode&, int32_t) override { return LINK_NO_DEVICE; }
    uint32_t write(BridgeConfig&, const uint8_t*, int32_t, int32_t*) override {
        return LINK_NO_DEVICE;
    }
    uint32_t read(BridgeConfig&, uint8_t*, int32_t, int32_t* count) override {
        *count = 0;
        return LINK_NO_DEVICE;
    }
    uint32_t clear(BridgeConfig&) override { return LINK_NO_DEVICE; }
    bool usable(std::string* reason) override {
        *reason = "no bridge library on this system";
        return false;
    }
};

class TtyTransport : public Transport {
public:
    explicit TtyTransport(const std::string& path) : line_(path) {}
    SerialLine& serial() override { return line_; }
    Bridge& bridge() override { return bridge_; }

private:
    TtySerialLine line_;
    NoBridge bridge_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint) {
    return std::make_unique<TtyTransport>(endpoint.ttyPath);
}

}  // namespace mub::tool

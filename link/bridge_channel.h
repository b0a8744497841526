// The USB transport: the machine behind the bridge library. The bridge
// buffers what arrives in its device; every read and write carries its own
// time-out, 20 ms a byte, and a reply frame's header gets 60 ms. The
// connection polls the bridge until it answers, then probes the machine
// behind it without limit.
#pragma once

#include "link/bridge.h"
#include "link/channel.h"

namespace mub {

class BridgeChannel : public Channel {
public:
    BridgeChannel(Bridge& bridge, BridgeConfig& config) : bridge_(bridge), config_(config) {}

    bool reach(Search& search) override;
    bool usable(std::string* reason) override { return bridge_.usable(reason); }
    bool openForProbe(const std::string& port, int baudIndex) override;
    uint32_t send(const std::string& bytes, bool discardReceived) override;
    uint32_t lineStatus() override { return 0; }
    std::string receive(size_t count, std::vector<uint64_t>* arrivedUs) override;
    std::string takeWaiting(std::vector<uint64_t>* arrivedUs) override;
    void afterAnswer() override { bridge_.clear(config_); }
    void close() override { bridge_.disconnect(config_); }
    std::string lastSystemError() override { return std::string(); }

private:
    // The bridge connected and what its device held dropped: the
    // connect's status.
    uint32_t connect();
    // The bridge's mode bytes for the baud list's entry.
    void setRate(int baudIndex);
    std::vector<uint8_t> read(size_t count, int32_t timeoutMs, size_t* got);
    std::string receiveFixed(size_t count);
    std::string receiveFrame();

    Bridge& bridge_;
    BridgeConfig& config_;
};

// Over USB the bridge's time-outs allow this much per byte.
constexpr int32_t LINK_MS_PER_BYTE = 20;

}  // namespace mub

// The USB transport: the machine behind the bridge library. The bridge
// buffers what arrives in its device; every read and write carries its own
// time-out, 20 ms a byte, and a reply frame's header gets 60 ms. An open
// connects the bridge again, without a disconnect between, and sets its
// mode bytes to the rate.
#pragma once

#include "link/bridge.h"
#include "link/channel.h"

namespace mub {

// Over USB the bridge's time-outs allow this much per byte.
constexpr int32_t LINK_MS_PER_BYTE = 20;

class BridgeChannel : public Channel {
public:
    BridgeChannel(Bridge& bridge, BridgeConfig& config) : bridge_(bridge), config_(config) {}

    bool usable(std::string* reason) override { return bridge_.usable(reason); }
    LineOpen open(int32_t place, int32_t rate) override;
    // The bridge is connected again for every probe of a machine left on
    // it, as at every pass of a search.
    bool isOpen() override { return false; }
    uint32_t send(const std::string& bytes, bool discardReceived) override;
    // The last open's status: 0 once connected.
    uint32_t lineStatus() override { return openStatus_; }
    std::string receive(size_t count, std::vector<uint64_t>* arrivedUs) override;
    int32_t receiveWaitUs() const override { return LINK_MS_PER_BYTE * 1000; }
    std::string takeWaiting(std::vector<uint64_t>* arrivedUs) override;
    void afterAnswer() override { bridge_.clear(config_); }
    void close() override { bridge_.disconnect(config_); }
    std::string lastSystemError() override { return std::string(); }

private:
    // The bridge connected and what its device held dropped: the
    // connect's status.
    uint32_t connect();
    std::vector<uint8_t> read(size_t count, int32_t timeoutMs, size_t* got);
    std::string receiveFixed(size_t count);
    std::string receiveFrame();

    Bridge& bridge_;
    BridgeConfig& config_;
    uint32_t openStatus_ = 0;
};

}  // namespace mub

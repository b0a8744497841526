// The Bridge over the bound library, BridgeMini.dll beside the program.
#pragma once

#include <string>

#include "link/bridge.h"

namespace mub {

class LibraryBridge : public Bridge {
public:
    uint32_t connect(BridgeConfig& config, int32_t deviceNumber) override;
    uint32_t disconnect(BridgeConfig& config) override;
    uint32_t setMode(BridgeConfig& config, BridgeMode& mode, int32_t length) override;
    uint32_t write(BridgeConfig& config, const uint8_t* data, int32_t length,
                   int32_t* written) override;
    uint32_t read(BridgeConfig& config, uint8_t* buffer, int32_t length, int32_t* count) override;
    uint32_t clear(BridgeConfig& config) override;
    bool usable(std::string* reason) override;
};

}  // namespace mub

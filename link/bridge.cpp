#include "link/bridge.h"

namespace mub {

BridgeMode MakeBridgeMode(int baudIndex) {
    return BridgeMode{{1, static_cast<uint8_t>(baudIndex), 0, 1}};
}

}  // namespace mub

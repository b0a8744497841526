// The bridge's calls on a thread of their own, so that none holds the
// window: a write of a block frame lasts its wire time, a read up to its
// time-out, and meanwhile the calling thread goes on dispatching its
// messages, as in every other wait of a run.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

#include "link/bridge.h"

namespace mub {

// A Bridge that hands each call to the bridge it wraps on its worker thread
// and waits for the answer through LinkDelayUntil. The link's procedures
// stay on the calling thread; only the call moves.
//
// A message dispatched during the wait may call the bridge again (a stop
// press ends the link, the close request disconnects): that call waits,
// messages served, until the one under way has returned, so that the
// library never has two calls at once and sees them in the order they were
// made. Made once for the program and never destroyed: the worker may still
// be inside a call when the process ends.
class BridgeWorker : public Bridge {
public:
    explicit BridgeWorker(Bridge& library) : library_(library) {}
    BridgeWorker(const BridgeWorker&) = delete;
    BridgeWorker& operator=(const BridgeWorker&) = delete;

    uint32_t connect(BridgeConfig& config, int32_t deviceNumber) override;
    uint32_t disconnect(BridgeConfig& config) override;
    uint32_t setMode(BridgeConfig& config, BridgeMode& mode, int32_t length) override;
    uint32_t write(BridgeConfig& config, const uint8_t* data, int32_t length,
                   int32_t* written) override;
    uint32_t read(BridgeConfig& config, uint8_t* buffer, int32_t length, int32_t* count) override;
    uint32_t clear(BridgeConfig& config) override;
    bool usable(std::string* reason) override;

private:
    struct Job {
        std::function<uint32_t()> call;
        uint32_t result = 0;
        std::atomic<bool> done{false};
    };
    uint32_t run(std::function<uint32_t()> call);
    bool start();
    static DWORD WINAPI Serve(LPVOID self);

    Bridge& library_;
    // The call under way, from its hand-over to its answer; only the
    // calling thread writes it, the worker clears done.
    std::atomic<Job*> current_{nullptr};
    HANDLE request_ = nullptr;  // auto reset: a job is waiting
    HANDLE thread_ = nullptr;
    bool failed_ = false;
};

}  // namespace mub

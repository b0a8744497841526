#include "app/bridge_worker.h"

#include "app/wait.h"

namespace mub {
namespace {

// How long one LinkDelayUntil of the wait for a call lasts; the wait goes
// on until the call returns, however long the library takes.
constexpr int32_t CALL_WAIT_SLICE_US = 1000000;

void WaitServing(const std::function<bool()>& ready) {
    while (!LinkDelayUntil(CALL_WAIT_SLICE_US, ready)) {
    }
}

}  // namespace

bool BridgeWorker::start() {
    if (thread_ || failed_) return thread_ != nullptr;
    request_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (request_) thread_ = CreateThread(nullptr, 0, Serve, this, 0, nullptr);
    failed_ = thread_ == nullptr;
    return !failed_;
}

DWORD WINAPI BridgeWorker::Serve(LPVOID self) {
    BridgeWorker& w = *static_cast<BridgeWorker*>(self);
    for (;;) {
        WaitForSingleObject(w.request_, INFINITE);
        Job* job = w.current_.load();
        if (!job) continue;
        job->result = job->call();
        // The slot is free before the answer is told: a call that waited for
        // this one may hand over its own as soon as it wakes.
        w.current_.store(nullptr);
        job->done.store(true);
        WakeLinkDelay();
    }
}

uint32_t BridgeWorker::run(std::function<uint32_t()> call) {
    // Without a thread the call is made here, as it always could be.
    if (!start()) return call();
    // A call made while another waits (from a message dispatched in its
    // wait) comes after it.
    WaitServing([this] { return current_.load() == nullptr; });
    Job job;
    job.call = std::move(call);
    current_.store(&job);
    SetEvent(request_);
    WaitServing([&job] { return job.done.load(); });
    return job.result;
}

uint32_t BridgeWorker::connect(BridgeConfig& config, int32_t deviceNumber) {
    return run([&] { return library_.connect(config, deviceNumber); });
}

uint32_t BridgeWorker::disconnect(BridgeConfig& config) {
    return run([&] { return library_.disconnect(config); });
}

uint32_t BridgeWorker::setMode(BridgeConfig& config, BridgeMode& mode, int32_t length) {
    return run([&] { return library_.setMode(config, mode, length); });
}

uint32_t BridgeWorker::write(BridgeConfig& config, const uint8_t* data, int32_t length,
                             int32_t* written) {
    return run([&] { return library_.write(config, data, length, written); });
}

uint32_t BridgeWorker::read(BridgeConfig& config, uint8_t* buffer, int32_t length,
                            int32_t* count) {
    return run([&] { return library_.read(config, buffer, length, count); });
}

uint32_t BridgeWorker::clear(BridgeConfig& config) {
    return run([&] { return library_.clear(config); });
}

bool BridgeWorker::usable(std::string* reason) {
    bool result = false;
    run([&] {
        result = library_.usable(reason);
        return 0u;
    });
    return result;
}

}  // namespace mub

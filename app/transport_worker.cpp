#include "app/transport_worker.h"

#include "app/wait.h"

namespace mub {
namespace {

// After a write or a read the worker looks for the next call this long
// before it goes to sleep, and the calling thread looks for the answer this
// long before it waits for it with its messages: a transfer's write of a
// block and its read of the acknowledgement follow each other within a
// fraction of a millisecond, and each wake through the system costs about
// as much. A message waits no longer than the caller's look. A COM port's
// send is followed by a receive's wait and makes neither side look.
constexpr int64_t WORKER_LOOK_US = 1000;
constexpr int64_t CALLER_LOOK_US = 300;

// Whether the condition came true within the given time, yielding the
// processor between looks.
template <typename Condition>
bool LookFor(int64_t microseconds, Condition condition) {
    const int64_t end = NowUs() + microseconds;
    while (!condition()) {
        if (NowUs() >= end) return false;
        SwitchToThread();
    }
    return true;
}

}  // namespace

bool TransportWorker::start() {
    if (thread_ || failed_) return thread_ != nullptr;
    request_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    idle_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (request_ && idle_) thread_ = CreateThread(nullptr, 0, Serve, this, 0, nullptr);
    failed_ = thread_ == nullptr;
    return !failed_;
}

DWORD WINAPI TransportWorker::Serve(LPVOID self) {
    TransportWorker& w = *static_cast<TransportWorker*>(self);
    bool look = false;
    for (;;) {
        if (!look || !LookFor(WORKER_LOOK_US, [&w] { return w.current_.load() != nullptr; })) {
            w.asleep_.store(true);
            // A hand-over between the look and the flag did not wake it.
            if (!w.current_.load()) WaitForSingleObject(w.request_, INFINITE);
            w.asleep_.store(false);
        }
        Job* job = w.current_.load();
        if (!job) continue;
        job->result = job->call();
        look = job->followed;
        // The slot is free before the answer is told: a call that waited for
        // this one may hand over its own as soon as it wakes.
        w.current_.store(nullptr);
        job->done.store(true);
        // Through the system only to a caller that sleeps on it.
        if (w.waiters_.load() > 0) SetEvent(w.idle_);
    }
}

// Every wait for the worker: announced before the condition is looked at,
// so that the worker, which first makes it true and then looks for
// waiters, either wakes this one or is seen done.
void TransportWorker::waitFor(const std::function<bool()>& condition) {
    ++waiters_;
    while (!condition()) WaitServingMessages(idle_);
    --waiters_;
}

uint32_t TransportWorker::run(std::function<uint32_t()> call, bool followed) {
    // Without a thread the call is made here, as it always could be.
    if (!start()) return call();
    // A call made while another is under way (from a message dispatched in
    // its wait) comes after it.
    waitFor([this] { return current_.load() == nullptr; });
    Job job;
    job.call = std::move(call);
    job.followed = followed;
    current_.store(&job);
    if (asleep_.load()) SetEvent(request_);
    if (followed && LookFor(CALLER_LOOK_US, [&job] { return job.done.load(); }))
        return job.result;
    // A call made from a message dispatched here may take the slot as soon
    // as this one is answered; it returns before this wait looks again.
    waitFor([&job] { return job.done.load(); });
    return job.result;
}

uint32_t TransportWorker::here(const std::function<uint32_t()>& call) {
    // Without a worker yet nothing can be under way; none is started for a
    // quick call (the close of the program makes some as it ends).
    if (thread_) waitFor([this] { return current_.load() == nullptr; });
    return call();
}

uint32_t BridgeWorker::connect(BridgeConfig& config, int32_t deviceNumber) {
    return worker_.here([&] { return library_.connect(config, deviceNumber); });
}

uint32_t BridgeWorker::disconnect(BridgeConfig& config) {
    return worker_.here([&] { return library_.disconnect(config); });
}

uint32_t BridgeWorker::setMode(BridgeConfig& config, BridgeMode& mode, int32_t length) {
    return worker_.here([&] { return library_.setMode(config, mode, length); });
}

uint32_t BridgeWorker::write(BridgeConfig& config, const uint8_t* data, int32_t length,
                             int32_t* written) {
    return worker_.run([&] { return library_.write(config, data, length, written); }, true);
}

uint32_t BridgeWorker::read(BridgeConfig& config, uint8_t* buffer, int32_t length,
                            int32_t* count) {
    return worker_.run([&] { return library_.read(config, buffer, length, count); }, true);
}

uint32_t BridgeWorker::clear(BridgeConfig& config) {
    return worker_.here([&] { return library_.clear(config); });
}

bool BridgeWorker::usable(std::string* reason) {
    bool result = false;
    worker_.here([&] {
        result = library_.usable(reason);
        return 0u;
    });
    return result;
}

bool SerialLineWorker::open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) {
    return worker_.here([&] { return line_.open(portNumber, baudRate, listener) ? 1u : 0u; }) != 0;
}

void SerialLineWorker::close() {
    worker_.here([&] {
        line_.close();
        return 0u;
    });
}

bool SerialLineWorker::send(const std::string& bytes) {
    // Not followed at once: a receive's wait for the answer comes next.
    return worker_.run([&] { return line_.send(bytes) ? 1u : 0u; }) != 0;
}

void SerialLineWorker::purgeInput() {
    worker_.here([&] {
        line_.purgeInput();
        return 0u;
    });
}

// The port's handle alone, read where it stands: no call into the port.
bool SerialLineWorker::isOpen() { return line_.isOpen(); }

}  // namespace mub

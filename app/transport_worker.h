// The transports' blocking calls on a thread of their own, so that none
// holds the window: a bridge write of a block frame lasts its wire time, a read up to
// its time-out, a COM port's send until the frame is out at the line's
// rate; meanwhile the calling thread goes on dispatching its messages, as
// in every other wait of a run.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

#include "base/serial_line.h"
#include "link/bridge.h"

namespace mub {

// One worker thread and the hand-over to it: run makes a blocking call
// there and waits for the answer, dispatching the calling thread's
// messages; here makes a quick one on the calling thread, in its turn.
//
// A message dispatched during the wait may make another call (a stop press
// ends the link, the close request disconnects): that call waits, messages
// served, until the one under way has returned, so that a transport never
// has two calls at once and sees them in the order they were made. Made
// once for the program and never destroyed: the worker may still be inside
// a call when the process ends.
class TransportWorker {
public:
    TransportWorker() = default;
    TransportWorker(const TransportWorker&) = delete;
    TransportWorker& operator=(const TransportWorker&) = delete;
    // A call that can block (a write, a read, a send), made on the worker.
    // followed: the next call follows at once (a transfer's write and
    // read), so the worker looks for it a moment before it sleeps.
    uint32_t run(std::function<uint32_t()> call, bool followed = false);
    // A call that returns at once (connect, clear, open, purge...), made on
    // the calling thread, which owns the link, after the call under way if
    // any: a hand-over would cost more than the call.
    uint32_t here(const std::function<uint32_t()>& call);

private:
    struct Job {
        std::function<uint32_t()> call;
        bool followed = false;
        uint32_t result = 0;
        std::atomic<bool> done{false};
    };
    bool start();
    void waitFor(const std::function<bool()>& condition);
    static DWORD WINAPI Serve(LPVOID self);

    // The call under way, from its hand-over to its answer; only the
    // calling thread sets it, the worker clears it.
    std::atomic<Job*> current_{nullptr};
    // Set by the worker before it sleeps on request_: only then does a
    // hand-over need to wake it (a transfer's calls come closer together
    // than a wake through the system costs).
    std::atomic<bool> asleep_{false};
    HANDLE request_ = nullptr;  // auto reset: a job is waiting
    // Auto reset: set by the worker after a call while a caller waits for
    // it. Every waiter looks at its own condition before it waits, so a set
    // that nobody took only makes the next wait look once more.
    HANDLE idle_ = nullptr;
    std::atomic<int> waiters_{0};
    HANDLE thread_ = nullptr;
    bool failed_ = false;
};

// The bridge library's write and read on the worker; its four quick calls
// on the calling thread, in their turn after a write or read under way.
class BridgeWorker : public Bridge {
public:
    BridgeWorker(TransportWorker& worker, Bridge& library) : worker_(worker), library_(library) {}

    uint32_t connect(BridgeConfig& config, int32_t deviceNumber) override;
    uint32_t disconnect(BridgeConfig& config) override;
    uint32_t setMode(BridgeConfig& config, BridgeMode& mode, int32_t length) override;
    uint32_t write(BridgeConfig& config, const uint8_t* data, int32_t length,
                   int32_t* written) override;
    uint32_t read(BridgeConfig& config, uint8_t* buffer, int32_t length, int32_t* count) override;
    uint32_t clear(BridgeConfig& config) override;
    bool usable(std::string* reason) override;

private:
    TransportWorker& worker_;
    Bridge& library_;
};

// A serial line's send on the worker; open, close and purge on the calling
// thread in their turn. What arrives still reaches the listener on the
// line's own listening thread.
class SerialLineWorker : public SerialLine {
public:
    SerialLineWorker(TransportWorker& worker, SerialLine& line) : worker_(worker), line_(line) {}

    bool open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) override;
    void close() override;
    bool send(const std::string& bytes) override;
    void purgeInput() override;
    bool isOpen() override;
    bool noSuchPort() const override { return line_.noSuchPort(); }

private:
    TransportWorker& worker_;
    SerialLine& line_;
};

}  // namespace mub

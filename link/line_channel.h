// The serial transport: the machine on a serial line, which is a COM port,
// a tty or a network serial server (base/serial_line.h). What the line's
// listening thread hands over waits in the channel's receive buffer, each
// byte with the moment it came; a receive waits 21 ms for the first bytes
// (longer over a line that holds answers back) and then polls until the
// answer is whole or the line falls quiet.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/serial_line.h"
#include "base/clock.h"
#include "link/channel.h"
#include "link/protocol.h"
#include "link/run_state.h"

namespace mub {

// Bytes that the line delivered and the link has not taken yet, each
// with the moment the listening thread handed it over (microseconds of the
// run's clock). The listening thread appends, the command's thread
// inspects and takes; one lock guards both. A receive that waits for bytes
// names the clock whose wait sleeps meanwhile; every append wakes it.
class ReceiveBuffer {
public:
    void append(const uint8_t* bytes, size_t count, uint64_t arrivedUs = ARRIVAL_UNKNOWN) {
        std::lock_guard<std::mutex> hold(lock_);
        bytes_.append(reinterpret_cast<const char*>(bytes), count);
        arrivals_.insert(arrivals_.end(), count, arrivedUs);
        // Under the lock: once wakeOnAppend has named another clock (or
        // none), no append still calls the one before, which may be gone.
        if (waiter_) waiter_->bytesArrived();
    }
    void wakeOnAppend(RunClock* waiter) {
        std::lock_guard<std::mutex> hold(lock_);
        waiter_ = waiter;
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock_);
        return bytes_.size();
    }
    // Whether the buffer begins with a whole reply frame, by its length
    // byte.
    bool holdsWholeFrame() {
        std::lock_guard<std::mutex> hold(lock_);
        return bytes_.size() >= 3 && static_cast<uint8_t>(bytes_[0]) == FRAME_START_1 &&
               static_cast<uint8_t>(bytes_[1]) == FRAME_START_2 &&
               bytes_.size() >= static_cast<size_t>(static_cast<uint8_t>(bytes_[2])) + 5;
    }
    bool endsWith(const std::string& tail) {
        std::lock_guard<std::mutex> hold(lock_);
        return bytes_.size() >= tail.size() &&
               bytes_.compare(bytes_.size() - tail.size(), tail.size(), tail) == 0;
    }
    // Everything, leaving the buffer empty; with arrivals, when each byte
    // came.
    std::string take(std::vector<uint64_t>* arrivals = nullptr) {
        std::lock_guard<std::mutex> hold(lock_);
        std::string all;
        all.swap(bytes_);
        if (arrivals) arrivals->swap(arrivals_);
        arrivals_.clear();
        return all;
    }
    void clear() { take(); }

private:
    std::mutex lock_;
    std::string bytes_;
    std::vector<uint64_t> arrivals_;
    RunClock* waiter_ = nullptr;
};

// The operating system's words for the serial line's last failure (its
// open, or the line lost), kept for a front end that names the cause; the
// window says its own texts only. The listening thread writes, the
// command's thread reads; one lock guards both.
class LineErrorText {
public:
    void set(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock_);
        text_ = text;
    }
    std::string get() {
        std::lock_guard<std::mutex> hold(lock_);
        return text_;
    }

private:
    std::mutex lock_;
    std::string text_;
};

class LineChannel : public Channel, private SerialLineListener {
public:
    // run: its LinkStatus is the line's status, which the line's handlers
    // set on a line error or a failure of the port.
    LineChannel(SerialLine& line, RunClock& clock, RunState& run)
        : line_(line), clock_(clock), run_(run) {}

    LineOpen open(int32_t place, int32_t rate) override;
    bool isOpen() override { return line_.isOpen(); }
    uint32_t send(const std::string& bytes, bool discardReceived) override;
    uint32_t lineStatus() override { return run_.LinkStatus.load(); }
    std::string receive(size_t count, std::vector<uint64_t>* arrivedUs) override;
    int32_t receiveWaitUs() const override;
    std::string takeWaiting(std::vector<uint64_t>* arrivedUs) override {
        return buffer_.take(arrivedUs);
    }
    void close() override;
    std::string lastSystemError() override { return lineError_.get(); }

    void answerAwaited(bool awaited) override { awaiting_ = awaited; }

    // While a block frame's answer is awaited, a close (a stop's) first
    // waits until the machine has answered or the wait for its answer is
    // over: the machine keeps the block it acknowledges whether the tool
    // listens or not, and a front end that counts what the machine took
    // hears it. The window does not wait; a front end that keeps records
    // says so.
    void closeAfterAnswer(bool on) { closeAfterAnswer_ = on; }

    ReceiveBuffer& buffer() { return buffer_; }
    // What the line's listening thread reports, as it reports it.
    SerialLineListener& handlers() { return *this; }

private:

    void onLinkData(const uint8_t* bytes, int32_t count) override;
    void onLinkEvent(int32_t) override {}
    void onLinkLineState(uint32_t outputQueue, uint32_t inputQueue, uint32_t errorFlags,
                         uint32_t statusFlags) override;
    void onLinkError(const std::string& text) override;

    SerialLine& line_;
    RunClock& clock_;
    RunState& run_;
    // The rate the port opened at.
    int32_t rate_ = 0;
    ReceiveBuffer buffer_;
    LineErrorText lineError_;
    bool closeAfterAnswer_ = false;
    std::atomic<bool> awaiting_{false};
    std::atomic<bool> heard_{false};
    // The listening thread's own: the port has told of bytes that it has
    // not handed over yet; a line error came beside them, and they are
    // spoilt.
    bool queued_ = false;
    std::atomic<bool> spoilt_{false};
    // When the last send handed its first byte to the line; the listening
    // thread reads it.
    std::atomic<uint64_t> sentAtUs_{0};
};

}  // namespace mub

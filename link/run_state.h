// What a run shares between the procedures of the link, the commands that
// start and stop them, and the serial line's listening thread. One record
// for the program, alive from start to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/shell.h"

namespace mub {

// Fixed at start-up by the setting Port: USB through the bridge library,
// COM through a serial line.
enum class LinkMode { USB, COM };

// The machine's identity as it answered; shown in edits 1010, 1011, 1014.
struct MachineInfo {
    std::string model;
    std::string hardwareVersion;
    std::string softwareVersion;
};

// When a byte arrived, where nobody noted it: as late as can be.
constexpr uint64_t ARRIVAL_UNKNOWN = UINT64_MAX;

// Bytes that the COM line delivered and the link has not taken yet, each
// with the moment the listening thread handed it over (microseconds of the
// shell's clock). The listening thread appends, the command's thread
// inspects and takes; one lock guards both. A receive that waits for bytes
// names the shell whose wait sleeps meanwhile; every append wakes it.
class ReceiveBuffer {
public:
    void append(const uint8_t* bytes, size_t count, uint64_t arrivedUs = ARRIVAL_UNKNOWN) {
        std::lock_guard<std::mutex> hold(lock_);
        bytes_.append(reinterpret_cast<const char*>(bytes), count);
        arrivals_.insert(arrivals_.end(), count, arrivedUs);
        // Under the lock: once wakeOnAppend has named another shell (or
        // none), no append still calls the one before, which may be gone.
        if (waiter_) waiter_->bytesArrived();
    }
    void wakeOnAppend(Shell* waiter) {
        std::lock_guard<std::mutex> hold(lock_);
        waiter_ = waiter;
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock_);
        return bytes_.size();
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
    Shell* waiter_ = nullptr;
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

struct RunState {
    // The flag that an upgrade or a model detection runs. Cleared by a stop,
    // read afresh at every test of the running procedures.
    std::atomic<bool> OperationActive{false};
    // The link's status word: 0 is success. Written by link operations and
    // by the serial line's handlers on the listening thread.
    std::atomic<uint32_t> LinkStatus{0};
    // Set once the end of image of an upgrade has gone out, until the run
    // is idle again: from then on a stop has nothing left to stop.
    std::atomic<bool> endOfImageSent{false};
    // When the last run (an upgrade or a model detection) ended: a press
    // made by then was that run's, whenever it is served.
    std::atomic<bool> runEnded{false};
    std::atomic<uint32_t> runEndedTick{0};
    ReceiveBuffer receiveBuffer;
    LineErrorText lineError;
    MachineInfo machineInfo;
};

}  // namespace mub

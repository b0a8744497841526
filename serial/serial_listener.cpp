// The listening thread of SerialPort: it hands what the port receives to
// the data handler and reports line events and line states until close
// asks it to stop. The rest of the object is in serial_port.cpp.
#include "serial/serial_port.h"

#include <cstring>

namespace mub {
namespace {

constexpr DWORD kFailedWaitPauseMs = 20;
// The longest a port that cannot wait for events (a pseudo-terminal under
// Wine has no modem lines) sleeps for its first byte before a new cycle.
constexpr DWORD kFirstByteWaitMs = 1000;
// That read's own time-out ends it; one that the driver lets run on is
// cancelled after twice as long, so that the thread cannot sleep in it for
// ever.
constexpr DWORD kFirstByteBoundMs = 2 * kFirstByteWaitMs;

// Events of the wait mask as the event handler sees them. A line event's
// code depends on whether its line is now on; offCode 0 reports nothing.
struct EventCode {
    DWORD event;
    DWORD line;  // 0: the code does not depend on a line
    int32_t onCode;
    int32_t offCode;
};
constexpr EventCode kEventCodes[] = {
    {EV_RXFLAG, 0, SERIAL_EVENT_FLAG_CHAR, 0},
    {EV_TXEMPTY, 0, SERIAL_EVENT_TX_EMPTY, 0},
    {EV_CTS, MS_CTS_ON, SERIAL_EVENT_CTS_ON, SERIAL_EVENT_CTS_OFF},
    {EV_DSR, MS_DSR_ON, SERIAL_EVENT_DSR_ON, SERIAL_EVENT_DSR_OFF},
    {EV_RLSD, MS_RLSD_ON, SERIAL_EVENT_RLSD_ON, SERIAL_EVENT_RLSD_OFF},
    {EV_BREAK, 0, SERIAL_EVENT_BREAK, 0},
    {EV_ERR, 0, SERIAL_EVENT_ERROR, 0},
    {EV_RING, MS_RING_ON, SERIAL_EVENT_RING, 0},
    {EV_RX80FULL, 0, SERIAL_EVENT_RX80_FULL, 0},
};

}  // namespace

DWORD WINAPI SerialPort::ListeningThread(void* self) {
    SerialPort& port = *static_cast<SerialPort*>(self);
    port.listen();
    // The thread's last touch of the object: close may release it from here.
    SetEvent(port.left_.get());
    return 0;
}

void SerialPort::lineState(uint32_t outputQueue, uint32_t inputQueue, uint32_t errorFlags,
                           uint32_t statusFlags) {
    if (onLineState_ && handlersOn())
        onLineState_(context_, outputQueue, inputQueue, errorFlags, statusFlags);
}

DWORD SerialPort::awaitOrStop(SerialCompletion& record, DWORD* count, DWORD timeoutMs) {
    HANDLE ends[2] = {record.event.get(), stop_.get()};
    WaitForMultipleObjects(2, ends, FALSE, timeoutMs);
    return calls_->finish(&record.overlapped, count, 0);
}

DWORD SerialPort::cancelPending(std::unique_ptr<SerialCompletion>& record, DWORD* count) {
    calls_->cancel();
    DWORD status = calls_->finish(&record->overlapped, count, SERIAL_CANCELLED_WAIT_MS);
    // Left to the driver, which may still write into it.
    if (status == ERROR_IO_INCOMPLETE) static_cast<void>(record.release());
    return status;
}

void SerialPort::readQueued(DWORD count) {
    // The record stays whole should the read be given up.
    SerialCompletion& record = *read_;
    record.bytes.resize(count);
    uint8_t* bytes = record.bytes.data();
    lock_.enter();
    DWORD got = 0;
    DWORD status = calls_->read(bytes, count, &got, record.begin());
    if (status == ERROR_IO_PENDING) {
        // Queued bytes come at once. A read that waits for more (a purge came
        // first, and the port's time-outs hold it) waits until close asks;
        // it then has SERIAL_CANCELLED_WAIT_MS to complete before it is
        // cancelled, so that a read of queued bytes that close meets on its
        // way is not cut short.
        status = awaitOrStop(record, &got, INFINITE);
        if (status == ERROR_IO_INCOMPLETE)
            status = calls_->finish(&record.overlapped, &got, SERIAL_CANCELLED_WAIT_MS);
        if (status == ERROR_IO_INCOMPLETE) status = cancelPending(read_, &got);
    }
    if (status != ERROR_SUCCESS) got = 0;
    if (onData_ && handlersOn()) onData_(context_, bytes, static_cast<int32_t>(got));
    lock_.leave();
}

void SerialPort::reportEvents(DWORD mask) {
    DWORD lines = 0;
    if (calls_->modemStatus(&lines) != ERROR_SUCCESS) lines = 0;
    for (const EventCode& e : kEventCodes) {
        if (!(mask & e.event)) continue;
        int32_t code = (e.line == 0 || (lines & e.line)) ? e.onCode : e.offCode;
        if (code != 0 && onEvent_ && handlersOn()) onEvent_(context_, code);
    }
}

void SerialPort::pauseAfterFailedWait() {
    // close's request ends the pause as soon as it is made; it stays set, so
    // one made before the pause is not missed either.
    if (stopRequested_) return;
    if (awaitFirstByte()) return;
    WaitForSingleObject(stop_.get(), kFailedWaitPauseMs);
}

bool SerialPort::awaitFirstByte() {
    // A read of one byte that waits for it, under read time-outs of its own;
    // the port's own are back before the byte is delivered.
    COMMTIMEOUTS waiting = timeouts_;
    waiting.ReadIntervalTimeout = 0;
    waiting.ReadTotalTimeoutMultiplier = 0;
    waiting.ReadTotalTimeoutConstant = kFirstByteWaitMs;
    if (calls_->setTimeouts(waiting) != ERROR_SUCCESS) return false;
    SerialCompletion& record = *read_;
    record.bytes.resize(1);
    DWORD got = 0;
    DWORD status = calls_->read(record.bytes.data(), 1, &got, record.begin());
    if (status == ERROR_IO_PENDING) {
        status = awaitOrStop(record, &got, kFirstByteBoundMs);
        if (status == ERROR_IO_INCOMPLETE) status = cancelPending(read_, &got);
    }
    calls_->setTimeouts(timeouts_);
    const bool aborted = status == ERROR_OPERATION_ABORTED;
    if (status != ERROR_SUCCESS) got = 0;
    // A purge aborts the read: the next cycle waits again at once, since an
    // answer to what follows a purge is about to come. A read that ended
    // otherwise without a byte (a time-out, close, a line gone) is no
    // arrival: the usual pause follows, so that a line whose reads fail at
    // once is not asked again and again.
    if (got == 0) return aborted && !stopRequested_;
    uint8_t first = record.bytes[0];
    lineState(0, 1, 0, 0);
    lock_.enter();
    if (onData_ && handlersOn()) onData_(context_, &first, 1);
    lock_.leave();
    return true;
}

void SerialPort::endPendingWait() {
    if (!waitPending_) return;
    waitPending_ = false;
    // close's empty mask has completed it on Windows.
    DWORD ignored = 0;
    if (calls_->finish(&wait_->overlapped, &ignored, 0) == ERROR_IO_INCOMPLETE)
        cancelPending(wait_, &ignored);
}

void SerialPort::listen() {
    for (;;) {
        // Ended by close, or by a read given up with its record.
        if (!listening_ || !read_) break;
        // Also lifts the block that fAbortOnError puts on after a line error
        DWORD errors = 0;
        COMSTAT stat;
        std::memset(&stat, 0, sizeof stat);
        if (calls_->clearError(&errors, &stat) != ERROR_SUCCESS) {
            errors = 0;
            std::memset(&stat, 0, sizeof stat);
        }
        uint32_t statusFlags;
        std::memcpy(&statusFlags, &stat, sizeof statusFlags);
        // What waits to be sent and to be read, then the line errors at
        // once: the call has cleared them, and a framing error comes with
        // its byte, which the read below would otherwise take while the
        // error went unsaid. An error told after the count of bytes waiting
        // came beside them (noise on a line that is there); one told with
        // none waiting came on a quiet line.
        if (stat.cbOutQue > 0) lineState(stat.cbOutQue, 0, 0, 0);
        if (stat.cbInQue > 0) lineState(0, stat.cbInQue, 0, 0);
        if (errors > 0) lineState(0, 0, errors, 0);
        if (stat.cbInQue > 0) {
            readQueued(stat.cbInQue);
            continue;
        }
        // Closing: the queue is drained, no new wait begins.
        if (stopRequested_) continue;
        // Wait for the next event of the mask.
        SerialCompletion& wait = *wait_;
        wait.events = 0;
        DWORD status = calls_->waitEvent(&wait.events, wait.begin());
        waitPending_ = status == ERROR_IO_PENDING;
        if (stopRequested_) break;
        // A wait that completed at once reports nothing
        if (status != ERROR_SUCCESS) {
            if (status == ERROR_IO_PENDING) {
                // A quiet line is waited for as long as it stays quiet:
                // close's request ends the wait.
                DWORD ignored = 0;
                status = awaitOrStop(wait, &ignored, INFINITE);
                waitPending_ = status == ERROR_IO_INCOMPLETE;
                if (stopRequested_) break;
                if (status != ERROR_SUCCESS) {
                    pauseAfterFailedWait();
                    continue;
                }
                reportEvents(wait.events);
            } else {
                pauseAfterFailedWait();
            }
        }
        // The status bits, once each cycle.
        if (statusFlags > 0) lineState(0, 0, 0, statusFlags);
    }

    endPendingWait();

    // What reached the port before close goes to the handler all the same,
    // unless a read was given up: its record is the driver's now.
    DWORD errors = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    if (read_ && calls_->clearError(&errors, &stat) == ERROR_SUCCESS && stat.cbInQue > 0) {
        lineState(0, stat.cbInQue, 0, 0);
        readQueued(stat.cbInQue);
    }
}

}  // namespace mub

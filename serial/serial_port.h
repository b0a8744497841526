// SerialPort: the program's own COM-port object. It opens a port for
// overlapped input and output, configures it from a SerialSettings record,
// runs one listening thread that hands whatever arrives to a data handler
// and reports line events and line states, writes byte strings, discards
// queued data and closes the port again. Every failure reaches the error
// handler as a text; the object knows nothing of frames or of the machine.
// The settings record and what configure makes of it are in
// serial/serial_settings.h; the listening thread's half of the object is in
// serial_listener.cpp.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/handles_win.h"
#include "base/system_win.h"
#include "serial/port_calls_win.h"
#include "serial/serial_settings.h"

namespace mub {

// The handlers are plain functions. Each gets, first, the context pointer
// given to open: the listening thread has nothing else to call them with,
// and without it whatever a handler fills would have to be a global, so two
// ports (or two test cases) could not keep their data apart. Callers that
// keep their state program-wide ignore it.
//
// Bytes just read and their count (may be 0); on the listening thread,
// inside the object's lock.
using DataHandler = void (*)(void* context, const uint8_t* bytes, int32_t count);
// One event code (SERIAL_EVENT_...); on the listening thread.
using EventHandler = void (*)(void* context, int32_t code);
// Output-queue count, input-queue count, error flags, status flags; in each
// call exactly one of them is non-zero. On the listening thread.
using LineStateHandler = void (*)(void* context, uint32_t outputQueue, uint32_t inputQueue,
                                  uint32_t errorFlags, uint32_t statusFlags);
// A text in code page 936; on the thread of the operation that failed.
using ErrorHandler = void (*)(void* context, const std::string& text);

// The longest the listening thread waits for a read or an event wait that
// it has cancelled, or that close has cut short. A sound driver completes
// a cancelled operation at once, far within a second; one that never does
// is given up after it, so that a faulty driver holds close for seconds
// instead of for ever.
constexpr uint32_t SERIAL_CANCELLED_WAIT_MS = 1000;
// What close takes at most once the handlers have returned, whatever the
// driver does with a cancel. The thread waits that long four times at
// most: a read that close meets is given that long to complete, and as
// long again once cancelled, and so is the last read of what is queued
// (an event wait that close meets takes one such wait, not two). close
// then waits as long for the thread's end, which Windows holds until the
// I/O that the thread started has completed.
constexpr uint32_t SERIAL_CLOSE_BOUND_MS = 5 * SERIAL_CANCELLED_WAIT_MS;
// The longest close waits for the listening thread to leave. Its own waits
// on the driver end within SERIAL_CLOSE_BOUND_MS; one still inside after
// as long (in a call that its driver never returns from, or in a handler
// that does not return) is given up: close returns without it, the thread
// keeps what it may still touch (its records, events, lock and the port's
// handle) and calls no handler again, and the object opens again only once
// the thread has left.
constexpr uint32_t SERIAL_LEAVE_BOUND_MS = SERIAL_CLOSE_BOUND_MS;

// The longest a send waits for its write of that many bytes: as long as
// the port's write time-outs let the driver take (the multiplier for each
// byte and the constant), by when a sound driver has completed the write,
// short if the line would not take it all, and SERIAL_CANCELLED_WAIT_MS
// beyond. A write still running then is cancelled and given
// SERIAL_CANCELLED_WAIT_MS more to complete; one that does not is given up
// to the driver with its record, and the send fails.
uint32_t SerialSendBoundMs(const COMMTIMEOUTS& timeouts, size_t bytes);

// One overlapped-operation record with its own manual-reset event, and
// what its operation writes into: an operation given up on (its driver
// never completed it) is left its record, so that it writes into nothing
// freed or reused should it complete after all.
struct SerialCompletion {
    OVERLAPPED overlapped{};
    ScopedHandle event;
    std::vector<uint8_t> bytes;  // a read's, or what a write sends
    DWORD events = 0;            // an event wait's mask
    // A fresh record for the next operation, on the same event.
    OVERLAPPED* begin();
};

class SerialPort {
public:
    SerialPort() = default;
    // A port that listens and sends through the given calls, which stand
    // for a port opened and configured already (a test's scripted one) and
    // outlive the object: open takes the settings' time-outs and starts the
    // listening thread over them without opening a device. configure,
    // modemLines, escape and describe need a device of the object's own
    // and act as on a closed port.
    explicit SerialPort(PortCalls& calls) : calls_(&calls) {}
    // destroy: closes the port as close does. A listening thread that close
    // gave up still uses the object: its destruction waits for the thread
    // to leave. The program's own port lives as long as the process.
    ~SerialPort();
    // duplicate: the object owns its handles, thread and lock alone, so a
    // copy would release them twice; there is none.
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens COM<portNumber> (1 to 255) with the settings and starts the
    // listening thread. Every handler but onData may be null; a null onData
    // drops what is read. context goes to every handler as it is. True when
    // the port is open and its thread runs.
    bool open(int32_t portNumber, SerialSettings& settings, DataHandler onData,
              EventHandler onEvent, LineStateHandler onLineState, ErrorHandler onError,
              void* context = nullptr);
    // Applies the settings to the open port. A failure that touches the port
    // leaves the object closed.
    bool configure(SerialSettings& settings);
    // Nothing when closed. The listening thread delivers what the port has
    // queued and ends before the handle is released; one that does not
    // leave within SERIAL_LEAVE_BOUND_MS is given up.
    void close();
    // Writes the whole string, waiting for it at most SerialSendBoundMs;
    // true when at least one byte went out, and only then *count (if given)
    // is set. Empty string or closed port: false, nothing written, nothing
    // reported.
    bool send(const std::string& bytes, int32_t* count);
    // The modem-line state bits (MS_CTS_ON, MS_DSR_ON, MS_RING_ON,
    // MS_RLSD_ON) of the open port.
    bool modemLines(uint32_t* state);
    // Codes 1 CLRDTR, 2 CLRRTS, 3 SETDTR, 4 SETRTS, 5 SETXOFF, 6 SETXON,
    // 7 SETBREAK, 8 CLRBREAK; any other code gives false, unreported.
    bool escape(int32_t code);
    // The input flag replaces the output selection: with both set only the
    // receive side is discarded, and a transmission under way goes on.
    bool purge(bool output, bool input);
    // The port's current settings (DescribeDcb); empty on failure.
    std::string describe();

    bool isOpen() const { return open_; }

    // The system's error code of the last open that could not get the port
    // itself (CreateFileA); 0 when it got it.
    DWORD openCode() const { return openCode_; }

private:
    DWORD openCode_ = 0;
    // Reports the system error for the given code (taken where the start
    // failed, before releasing anything could change it).
    void abandonStart(DWORD code);
    void resetState();
    // False for a port given as calls, which has no device here.
    bool ownsDevice() const { return calls_ == &deviceCalls_; }
    bool createEvents();

    // What close releases once the listening thread has left: the records
    // (those not given up), the events, the lock and the handle, so that
    // the next open starts clean.
    void release();
    // A thread that close gave up: true once it has left and what it kept
    // is released.
    bool reclaimGivenUp();
    // Whether the listening thread may call a handler: not once close has
    // given it up.
    bool handlersOn() const { return !givenUp_; }
    void reportText(const std::string& text);
    void reportSystemError(const char* what, DWORD code);

    // The listening thread, in serial_listener.cpp.
    static DWORD WINAPI ListeningThread(void* self);
    void listen();
    // Reads what the port has queued and hands it to the data handler.
    void readQueued(DWORD count);
    void reportEvents(DWORD mask);
    void pauseAfterFailedWait();
    // Step of the pause: sleeps until a byte arrives, close asks or
    // kFirstByteWaitMs pass; true when it delivered the byte or a purge
    // ended the read, false when the usual pause is to follow.
    bool awaitFirstByte();
    // Until the record's operation completes or close asks, at most
    // timeoutMs: the operation's result, ERROR_IO_INCOMPLETE while it runs.
    DWORD awaitOrStop(SerialCompletion& record, DWORD* count, DWORD timeoutMs);
    // Cancels the thread's operations and waits for the record's at most
    // SERIAL_CANCELLED_WAIT_MS. One that does not complete is given up: its
    // record goes to the driver for good, and the thread starts no
    // operation of that kind again.
    DWORD cancelPending(std::unique_ptr<SerialCompletion>& record, DWORD* count);
    // The thread may leave with its event wait still pending: close empties
    // the event mask, and a wait begun on an empty mask stays pending under
    // Wine. It is cancelled, and its completion awaited, before the thread
    // ends, so that nothing is written into a record after close has
    // released it.
    void endPendingWait();
    void lineState(uint32_t outputQueue, uint32_t inputQueue, uint32_t errorFlags,
                   uint32_t statusFlags);

    Win32PortCalls deviceCalls_;
    PortCalls* calls_ = &deviceCalls_;
    ScopedHandle port_;
    bool open_ = false;
    ScopedHandle thread_;
    COMMTIMEOUTS timeouts_{};
    std::string portName_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> stopRequested_{false};
    int32_t inputQueueSize_ = SERIAL_DEFAULT_QUEUE_SIZE;
    int32_t outputQueueSize_ = SERIAL_DEFAULT_QUEUE_SIZE;
    DataHandler onData_ = nullptr;
    EventHandler onEvent_ = nullptr;
    LineStateHandler onLineState_ = nullptr;
    ErrorHandler onError_ = nullptr;
    void* context_ = nullptr;
    // The listening thread's own records; close releases them once the
    // thread has left, unless it gave one up.
    std::unique_ptr<SerialCompletion> wait_;
    std::unique_ptr<SerialCompletion> read_;
    bool waitPending_ = false;  // the thread's alone
    // A send's record, which a write given up takes with it.
    std::unique_ptr<SerialCompletion> write_;
    // close gave the listening thread up; until it has left the object
    // opens no port.
    std::atomic<bool> givenUp_{false};
    // close's request to the thread, set once and reset only by the next
    // open: an operation's start resets its record's event, which would
    // lose a request signalled there.
    ScopedHandle stop_;
    // The thread's last touch of the object.
    ScopedHandle left_;
    CriticalSectionOwner lock_;
};

}  // namespace mub

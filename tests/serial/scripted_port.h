// A COM port for SerialPort's listening thread to run against without a
// device, treating the calls as a port's driver does under Windows, with
// the test thread as the line: bytes, line errors and line events arrive
// when it says.
//
// An operation that cannot complete at once returns ERROR_IO_PENDING and
// resets its record's event, as the system does when it starts one; it
// completes later on another thread (the line's, or the driver's own for
// reads and their time-outs): its results are written where the start
// said, then the event is signalled. Events of the mask that come while no
// wait pends complete the next wait at once. A read completes once its
// count is queued, at once under the return-at-once time-outs (MAXDWORD,
// 0, 0), and at its total time-out with what is there. Interval time-outs
// are not modelled: a read under one waits for its count. A write takes
// its bytes at once, unless the driver holds writes. A cancel ends the
// operations of the thread that calls it, as CancelIo does.
//
// Every call takes one lock: the listening thread, close on the test's
// thread and the line all call in at once.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/port_calls_win.h"

namespace mub {

class ScriptedPort : public PortCalls {
public:
    // Where this port's driver departs from a sound Windows one.
    struct Behaviour {
        // Every event wait fails with this error: at once, as a
        // pseudo-terminal under Wine with modem-line events in the mask
        // (ERROR_NOT_SUPPORTED), or when an event comes after it pended.
        DWORD waitFailure = ERROR_SUCCESS;
        bool failureAfterPending = false;
        // Reads that could complete at once pend and complete on the
        // driver's thread.
        bool readsPend = false;
        // SetCommMask completes a pending wait, with no events.
        bool maskEndsWait = true;
        // A cancelled operation completes, aborted; else it never does.
        bool cancelCompletes = true;
        // What opening the device gives: ERROR_ACCESS_DENIED for a port
        // that another program holds.
        DWORD openResult = ERROR_SUCCESS;
        // Writes pend and never complete of themselves: a driver that holds
        // them beyond the port's write time-outs.
        bool writesHang = false;
    };

    // timeouts: those the port was configured with.
    ScriptedPort(const Behaviour& behaviour, const COMMTIMEOUTS& timeouts);
    ~ScriptedPort() override;
    ScriptedPort(const ScriptedPort&) = delete;
    ScriptedPort& operator=(const ScriptedPort&) = delete;

    DWORD clearError(DWORD* errors, COMSTAT* status) override;
    DWORD waitEvent(DWORD* events, OVERLAPPED* overlapped) override;
    DWORD read(uint8_t* bytes, DWORD count, DWORD* got, OVERLAPPED* overlapped) override;
    DWORD write(const uint8_t* bytes, DWORD count, DWORD* written,
                OVERLAPPED* overlapped) override;
    DWORD finish(OVERLAPPED* overlapped, DWORD* count, DWORD timeoutMs) override;
    DWORD cancel() override;
    DWORD purge(DWORD flags) override;
    DWORD setMask(DWORD events) override;
    DWORD setTimeouts(const COMMTIMEOUTS& timeouts) override;
    DWORD modemStatus(DWORD* lines) override;
    DWORD openDevice(const std::string&, HANDLE* port) override {
        *port = nullptr;
        return behaviour_.openResult;
    }

    // The line's side.
    // Bytes that reach the port, with EV_RXCHAR.
    void arrive(const std::string& bytes);
    // Bytes that the driver has queued while the wait is still to
    // complete: what a byte arriving as close begins looks like.
    void queueQuietly(const std::string& bytes);
    // CE_... flags for the next ClearCommError, with EV_ERR.
    void lineError(DWORD flags);
    // Bytes that came with a line error (a framing error is a byte's).
    void arriveSpoilt(const std::string& bytes, DWORD flags);
    void raise(DWORD events);
    void setLines(DWORD lines);
    // The next read finds the queue emptied first, as when a purge comes
    // between the thread's ClearCommError and its read.
    void dropAtNextRead();
    // The next ClearCommError does not return until released: a driver's
    // call that hangs.
    void holdNextClearError();
    void releaseClearError();

    // What the test looks at.
    bool awaitWaitPending(int timeoutMs);
    bool awaitReadPending(int timeoutMs);
    bool awaitWritePending(int timeoutMs);
    bool awaitClearErrorHeld(int timeoutMs);
    // What the writes took, in order.
    std::string written();
    // Operations still running, cancelled ones that never will complete
    // excepted; and those.
    int running();
    int stuck();
    // Calls that a thread on a Windows port must not make: a second wait
    // or read while one pends, finish for no operation started.
    int misuse();
    std::vector<COMMTIMEOUTS> timeoutsSet();
    COMMTIMEOUTS timeouts();
    // The driver completes after all what it never completed on cancel,
    // writing its results and signalling the record's event as ever: the
    // number of records whose event was gone by then.
    int completeStuck();

private:
    struct Operation {
        OVERLAPPED* overlapped = nullptr;
        bool pending = false;
        bool stuck = false;
        DWORD result = ERROR_SUCCESS;
        DWORD count = 0;
        DWORD* events = nullptr;   // a wait's
        uint8_t* bytes = nullptr;  // a read's
        const uint8_t* source = nullptr;  // a write's
        DWORD want = 0;
        // The thread that started it, whose cancel ends it.
        DWORD thread = 0;
        bool atOnce = false;
        bool timed = false;
        std::chrono::steady_clock::time_point deadline;
    };

    // All under the lock.
    void complete(Operation& operation, DWORD result, DWORD count);
    void raiseLocked(DWORD events);
    void settleRead();
    void drive();

    const Behaviour behaviour_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string queue_;
    DWORD mask_ = 0;
    DWORD history_ = 0;
    DWORD errors_ = 0;
    DWORD lines_ = 0;
    bool dropAtNextRead_ = false;
    bool holdClearError_ = false;
    bool clearErrorHeld_ = false;
    std::string written_;
    COMMTIMEOUTS timeouts_;
    std::vector<COMMTIMEOUTS> timeoutsSet_;
    Operation wait_;
    Operation read_;
    Operation write_;
    int misuse_ = 0;
    bool ending_ = false;
    std::thread driver_;
};

}  // namespace mub

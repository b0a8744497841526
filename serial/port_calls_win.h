// PortCalls: what the listening thread of a SerialPort, the close and
// purge that end or cut short its operations, and a send ask of an open
// COM port. On
// Windows it is the port handle's own calls (Win32PortCalls); a test hands
// the port a scripted one instead, so that the thread's usual path (a
// wait that completes, then the queued bytes read) runs without a device:
// a pseudo-terminal under Wine fails every event wait.
//
// Every call returns a status word: ERROR_SUCCESS when done, else the
// system's error number, so that nothing crosses this seam in the
// thread's last-error value. A call that starts an overlapped operation
// returns ERROR_IO_PENDING while it runs; it then completes as the system's
// do: its results written into the buffers given at the start and the
// record's event signalled.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace mub {

class PortCalls {
public:
    virtual ~PortCalls() = default;

    // Opens the device for overlapped input and output, not shared:
    // ERROR_SUCCESS with its handle in *port (none for calls that stand
    // for a port opened already), else why not: ERROR_FILE_NOT_FOUND for a
    // port that is not there, ERROR_ACCESS_DENIED for one that another
    // program holds (Windows opens a COM port for one user at a time).
    virtual DWORD openDevice(const std::string& device, HANDLE* port) = 0;

    // ClearCommError: the line errors since the last call (CE_...) and the
    // status and queue counts. Also lifts the block that fAbortOnError
    // puts on reads and writes after a line error.
    virtual DWORD clearError(DWORD* errors, COMSTAT* status) = 0;
    // WaitCommEvent: *events is written when the wait completes.
    virtual DWORD waitEvent(DWORD* events, OVERLAPPED* overlapped) = 0;
    // ReadFile of up to count bytes; *got only when it completes at once.
    virtual DWORD read(uint8_t* bytes, DWORD count, DWORD* got, OVERLAPPED* overlapped) = 0;
    // WriteFile of count bytes, which stay where they are until it
    // completes; *written only when it completes at once.
    virtual DWORD write(const uint8_t* bytes, DWORD count, DWORD* written,
                        OVERLAPPED* overlapped) = 0;
    // Waits at most timeoutMs for an operation that returned
    // ERROR_IO_PENDING: its result and *count (bytes transferred) once it
    // completed, ERROR_IO_INCOMPLETE while it still runs.
    virtual DWORD finish(OVERLAPPED* overlapped, DWORD* count, DWORD timeoutMs) = 0;
    // CancelIo: every operation that the calling thread started on the port
    // completes with ERROR_OPERATION_ABORTED, on a driver that honours it.
    virtual DWORD cancel() = 0;
    // PurgeComm; PURGE_RXABORT also ends a pending read, aborted.
    virtual DWORD purge(DWORD flags) = 0;
    // SetCommMask; a pending event wait then completes, with no events.
    virtual DWORD setMask(DWORD events) = 0;
    virtual DWORD setTimeouts(const COMMTIMEOUTS& timeouts) = 0;
    // GetCommModemStatus (MS_..._ON).
    virtual DWORD modemStatus(DWORD* lines) = 0;
};

// The calls of the port handle given to bind; the handle stays its
// owner's.
class Win32PortCalls : public PortCalls {
public:
    void bind(HANDLE port) { port_ = port; }

    // CreateFileA; the handle is the caller's to own and to bind.
    DWORD openDevice(const std::string& device, HANDLE* port) override;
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

private:
    HANDLE port_ = nullptr;
};

}  // namespace mub

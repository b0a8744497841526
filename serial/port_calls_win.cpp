#include "serial/port_calls_win.h"

namespace mub {
namespace {

// A failed call whose error number is 0 still reads as a failure.
DWORD Status(BOOL done) {
    if (done) return ERROR_SUCCESS;
    DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE;
}

}  // namespace

DWORD Win32PortCalls::clearError(DWORD* errors, COMSTAT* status) {
    return Status(ClearCommError(port_, errors, status));
}

DWORD Win32PortCalls::waitEvent(DWORD* events, OVERLAPPED* overlapped) {
    return Status(WaitCommEvent(port_, events, overlapped));
}

DWORD Win32PortCalls::read(uint8_t* bytes, DWORD count, DWORD* got, OVERLAPPED* overlapped) {
    return Status(ReadFile(port_, bytes, count, got, overlapped));
}

DWORD Win32PortCalls::write(const uint8_t* bytes, DWORD count, DWORD* written,
                            OVERLAPPED* overlapped) {
    return Status(WriteFile(port_, bytes, count, written, overlapped));
}

DWORD Win32PortCalls::finish(OVERLAPPED* overlapped, DWORD* count, DWORD timeoutMs) {
    // GetOverlappedResultEx, which takes a bound, is Windows 8's: the event
    // is waited for here, and the result then taken without waiting.
    *count = 0;
    if (WaitForSingleObject(overlapped->hEvent, timeoutMs) == WAIT_TIMEOUT)
        return ERROR_IO_INCOMPLETE;
    return Status(GetOverlappedResult(port_, overlapped, count, FALSE));
}

DWORD Win32PortCalls::cancel() { return Status(CancelIo(port_)); }

DWORD Win32PortCalls::purge(DWORD flags) { return Status(PurgeComm(port_, flags)); }

DWORD Win32PortCalls::setMask(DWORD events) { return Status(SetCommMask(port_, events)); }

DWORD Win32PortCalls::setTimeouts(const COMMTIMEOUTS& timeouts) {
    COMMTIMEOUTS copy = timeouts;
    return Status(SetCommTimeouts(port_, &copy));
}

DWORD Win32PortCalls::openDevice(const std::string& device, HANDLE* port) {
    *port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    return *port == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

DWORD Win32PortCalls::modemStatus(DWORD* lines) {
    return Status(GetCommModemStatus(port_, lines));
}

}  // namespace mub

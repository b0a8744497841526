#include "serial/serial_port.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace mub {
namespace {

// The operator's texts of the serial port. Names of failed calls go out as
// they are, followed by the system's error number and text.
constexpr const char* kMsgAlreadyOpen = "串口已打开";
constexpr const char* kMsgAlreadyListening = "串口已在监听";
constexpr const char* kMsgPortRange = "串口范围为1-255";
constexpr const char* kMsgShortWrite = "发送串口错误，实际发送：";
constexpr const char* kMsgShortWriteUnit = " 字节。";
constexpr const char* kNamePortHandle = "串口句柄";
constexpr const char* kNameNotStarted = "未启动串口";
constexpr const char* kNameEvents = "无法初始化事件";
constexpr const char* kNameThread = "集线程句柄创建失败";

constexpr DWORD kEventMask = EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY | EV_CTS | EV_DSR | EV_RLSD |
                             EV_BREAK | EV_ERR | EV_RING | EV_RX80FULL;
static_assert(kEventMask == 0x05FF, "the events the listening thread waits for");

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr uint32_t kBaseFlags = 0x4001;  // fBinary, fAbortOnError
constexpr uint32_t kParityFlag = 0x0002;
constexpr DWORD kFailedWaitPauseMs = 20;
// The longest a port that cannot wait for events (a pseudo-terminal under
// Wine has no modem lines) sleeps for its first byte before a new cycle.
constexpr DWORD kFirstByteWaitMs = 1000;
// That read's own time-out ends it; one that the driver lets run on is
// cancelled after twice as long, so that the thread cannot sleep in it for
// ever.
constexpr DWORD kFirstByteBoundMs = 2 * kFirstByteWaitMs;

bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// The value when it is greater than 0, else the fallback.
template <typename T>
T PositiveOr(int32_t value, T fallback) {
    return value > 0 ? static_cast<T>(value) : fallback;
}

// The flow-control fields: accepted values 1 to high, and the weight that
// puts a field's value at its place in the DCB flags word.
struct FlowField {
    int32_t SerialSettings::*field;
    int32_t high;
    uint32_t weight;
};
constexpr FlowField kFlowFields[] = {
    {&SerialSettings::ctsOutputFlow, 1, 4},      {&SerialSettings::dsrOutputFlow, 1, 8},
    {&SerialSettings::dtrControl, 2, 16},        {&SerialSettings::dsrSensitivity, 1, 64},
    {&SerialSettings::txContinueOnXoff, 1, 128}, {&SerialSettings::xonXoffOutput, 1, 256},
    {&SerialSettings::xonXoffInput, 1, 512},     {&SerialSettings::discardNul, 1, 2048},
    {&SerialSettings::rtsControl, 3, 4096},
};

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

constexpr DWORD kEscapeFunctions[] = {CLRDTR, CLRRTS, SETDTR, SETRTS,
                                      SETXOFF, SETXON, SETBREAK, CLRBREAK};

// The bit fields of a DCB share the 32-bit word after BaudRate.
constexpr size_t kDcbFlagsOffset = offsetof(DCB, BaudRate) + sizeof(DWORD);
static_assert(kDcbFlagsOffset + sizeof(DWORD) == offsetof(DCB, wReserved), "DCB layout");

}  // namespace

uint32_t DcbFlags(const DCB& dcb) {
    uint32_t flags;
    std::memcpy(&flags, reinterpret_cast<const char*>(&dcb) + kDcbFlagsOffset, sizeof flags);
    return flags;
}

void SetDcbFlags(DCB& dcb, uint32_t flags) {
    std::memcpy(reinterpret_cast<char*>(&dcb) + kDcbFlagsOffset, &flags, sizeof flags);
}

SerialSetup BuildSerialSetup(const DCB& current, SerialSettings& settings) {
    SerialSetup setup;
    setup.dcb = current;
    DCB& dcb = setup.dcb;

    // Line format and queue sizes.
    // Any rate goes to the driver as it is, the list's 51200 and 102400
    // too: a rate that the driver refuses fails the configuration with the
    // driver's own error, where turning it into another rate would talk to
    // the machine at a speed it does not listen at.
    dcb.BaudRate = settings.baudRate > 0 ? static_cast<DWORD>(settings.baudRate) : CBR_9600;
    dcb.ByteSize = static_cast<BYTE>(InRange(settings.dataBits, 6, 8) ? settings.dataBits : 8);
    // Field value 1 is the DCB's ONE5STOPBITS, not one stop bit.
    dcb.StopBits = settings.stopBits == 1   ? ONE5STOPBITS
                   : settings.stopBits == 2 ? TWOSTOPBITS
                                            : ONESTOPBIT;
    setup.inputQueueSize = PositiveOr(settings.inputQueueSize, SERIAL_DEFAULT_QUEUE_SIZE);
    setup.outputQueueSize = PositiveOr(settings.outputQueueSize, SERIAL_DEFAULT_QUEUE_SIZE);

    // Time-outs
    COMMTIMEOUTS& t = setup.timeouts;
    t.ReadIntervalTimeout = PositiveOr(settings.readIntervalTimeout, MAXDWORD);
    t.ReadTotalTimeoutMultiplier = PositiveOr(settings.readTotalTimeoutMultiplier, 0u);
    t.ReadTotalTimeoutConstant = PositiveOr(settings.readTotalTimeoutConstant, 0u);
    t.WriteTotalTimeoutMultiplier = PositiveOr(settings.writeTotalTimeoutMultiplier, 100u);
    t.WriteTotalTimeoutConstant = PositiveOr(settings.writeTotalTimeoutConstant, 1000u);

    // The flags word, rebuilt from nothing rather than from the port's
    uint32_t flags = kBaseFlags;
    if (settings.flowControl > 0) {
        for (const FlowField& f : kFlowFields) {
            int32_t& value = settings.*f.field;
            if (!InRange(value, 1, f.high)) value = 0;
            flags += static_cast<uint32_t>(value) * f.weight;
        }
    }

    // Parity; only odd and even switch parity checking on
    switch (settings.parity) {
    case 1: dcb.Parity = ODDPARITY; flags |= kParityFlag; break;
    case 2: dcb.Parity = EVENPARITY; flags |= kParityFlag; break;
    case 3: dcb.Parity = MARKPARITY; break;
    case 4: dcb.Parity = SPACEPARITY; break;
    default: dcb.Parity = NOPARITY; break;
    }
    SetDcbFlags(dcb, flags);

    // Flow-control limits and characters; ErrorChar and EofChar stay
    dcb.XonLim = static_cast<WORD>(settings.xonLimit > 0 ? settings.xonLimit & 0xFFFF : 256);
    dcb.XoffLim = static_cast<WORD>(settings.xoffLimit > 0 ? settings.xoffLimit & 0xFFFF : 256);
    dcb.XonChar = static_cast<char>(InRange(settings.xonChar, 1, 127) ? settings.xonChar : 17);
    dcb.XoffChar = static_cast<char>(InRange(settings.xoffChar, 1, 127) ? settings.xoffChar : 19);
    if (InRange(settings.eventChar, 1, 128)) dcb.EvtChar = static_cast<char>(settings.eventChar);
    return setup;
}

std::string DescribeDcb(const std::string& portName, const DCB& dcb) {
    static const char* const kParity[] = {"N", "O", "E", "M", "S"};
    static const char* const kStopBits[] = {"1", "1.5", "2"};
    std::string text = portName + "," + std::to_string(dcb.BaudRate) + ",";
    text += dcb.Parity < 5 ? kParity[dcb.Parity] : "?";
    text += ",";
    text += dcb.StopBits < 3 ? kStopBits[dcb.StopBits] : "?";
    text += "," + std::to_string(dcb.ByteSize);
    return text;
}

std::string SerialDeviceName(int32_t portNumber) {
    return (portNumber < 10 ? "COM" : "\\\\.\\COM") + std::to_string(portNumber);
}

OVERLAPPED* SerialCompletion::begin() {
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = event.get();
    return &overlapped;
}

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(int32_t portNumber, SerialSettings& settings, DataHandler onData,
                      EventHandler onEvent, LineStateHandler onLineState, ErrorHandler onError,
                      void* context) {
    // Refusals leave the object and its stored handlers as they are
    const char* refusal = nullptr;
    if (open_)
        refusal = kMsgAlreadyOpen;
    else if (listening_)
        refusal = kMsgAlreadyListening;
    else if (portNumber < 1 || portNumber > 255)
        refusal = kMsgPortRange;
    if (refusal) {
        if (onError) onError(context, refusal);
        return false;
    }

    // Device name
    const std::string device = SerialDeviceName(portNumber);

    // Handlers and start values
    onData_ = onData;
    onEvent_ = onEvent;
    onLineState_ = onLineState;
    onError_ = onError;
    context_ = context;
    resetState();

    // The port itself, for overlapped input and output, not shared; a port
    // given as calls is open already
    if (ownsDevice()) {
        HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                                  nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            listening_ = false;
            reportSystemError(kNamePortHandle, code);
            return false;
        }
        port_.reset(port);
        deviceCalls_.bind(port);
    }
    open_ = true;

    // The name describe shows, without the "\\.\" of COM10 and above
    portName_ = "COM" + std::to_string(portNumber);

    // Events to wait for
    DWORD maskCode = calls_->setMask(kEventMask);
    if (maskCode != ERROR_SUCCESS) {
        reportSystemError("SetCommMask", maskCode);
        close();
        return false;
    }

    if (ownsDevice()) {
        // Driver queues
        if (!SetupComm(port_.get(), inputQueueSize_, outputQueueSize_)) {
            DWORD code = GetLastError();
            reportSystemError("SetupComm", code);
            close();
            return false;
        }
        // Settings; configure reports and closes on failure
        if (!configure(settings)) return false;
    } else {
        // Whoever made the calls configured their port; its time-outs are
        // still the ones the settings give, which the pause's one-byte read
        // puts back.
        DCB none;
        std::memset(&none, 0, sizeof none);
        SerialSetup setup = BuildSerialSetup(none, settings);
        inputQueueSize_ = setup.inputQueueSize;
        outputQueueSize_ = setup.outputQueueSize;
        timeouts_ = setup.timeouts;
    }

    // Completion events
    if (!createEvents()) {
        DWORD code = GetLastError();
        reportSystemError(kNameEvents, code);
        abandonStart(code);
        return false;
    }

    // The lock and the listening thread. Whatever was queued before this
    // open is discarded here rather than by the new thread, so that nothing
    // arriving after open has returned can be discarded by a thread that
    // happens to start late.
    lock_.init();
    calls_->purge(kPurgeAll);
    thread_.reset(CreateThread(nullptr, 0, ListeningThread, this, 0, nullptr));
    if (!thread_.valid()) {
        abandonStart(GetLastError());
        return false;
    }

    // Data must reach the handler within one cycle
    SetThreadPriority(thread_.get(), THREAD_PRIORITY_ABOVE_NORMAL);
    return true;
}

bool SerialPort::configure(SerialSettings& settings) {
    // Only an open port can be configured.
    if (!port_.valid()) {
        reportSystemError(kNameNotStarted, GetLastError());
        return false;
    }
    // Start from what the port reports, so ErrorChar and EofChar stay
    DCB current;
    std::memset(&current, 0, sizeof current);
    current.DCBlength = sizeof current;
    if (!GetCommState(port_.get(), &current)) {
        DWORD code = GetLastError();
        reportSystemError("GetCommState", code);
        close();
        return false;
    }
    // The settings over what the port reported.
    SerialSetup setup = BuildSerialSetup(current, settings);
    inputQueueSize_ = setup.inputQueueSize;
    outputQueueSize_ = setup.outputQueueSize;
    timeouts_ = setup.timeouts;
    if (!SetCommTimeouts(port_.get(), &timeouts_)) {
        DWORD code = GetLastError();
        reportSystemError("SetCommTimeouts", code);
        close();
        return false;
    }
    if (!SetupComm(port_.get(), inputQueueSize_, outputQueueSize_)) {
        DWORD code = GetLastError();
        reportSystemError("SetupComm", code);
        close();
        return false;
    }
    // The line format and the flags word.
    if (!SetCommState(port_.get(), &setup.dcb)) {
        DWORD code = GetLastError();
        reportSystemError("SetCommState", code);
        close();
        return false;
    }
    return true;
}

void SerialPort::abandonStart(DWORD code) {
    // Nothing runs yet: close releases the events, the lock and the port.
    close();
    reportSystemError(kNameThread, code);
}

void SerialPort::resetState() {
    port_.reset();
    thread_.reset();
    waitPending_ = false;
    listening_ = true;
    stopRequested_ = false;
    inputQueueSize_ = SERIAL_DEFAULT_QUEUE_SIZE;
    outputQueueSize_ = SERIAL_DEFAULT_QUEUE_SIZE;
    timeouts_ = COMMTIMEOUTS{MAXDWORD, 0, 0, 100, 1000};
}

bool SerialPort::createEvents() {
    for (std::unique_ptr<SerialCompletion>* record : {&wait_, &read_})
        if (!*record) *record = std::make_unique<SerialCompletion>();
    bool all = true;
    for (ScopedHandle* event : {&wait_->event, &read_->event, &write_.event, &stop_, &left_}) {
        if (event->valid())
            ResetEvent(event->get());
        else
            event->reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        all = all && event->valid();
    }
    return all;
}

void SerialPort::close() {
    // Nothing when closed.
    if (!open_) return;
    // The thread is asked to stop first.
    portName_.clear();
    listening_ = false;
    stopRequested_ = true;
    // Ends a pending event wait, a pause after a failed one and a read that
    // waits for more; the empty mask also completes the event wait itself
    if (stop_.valid()) SetEvent(stop_.get());
    calls_->setMask(0);
    if (thread_.valid()) {
        // The thread leaves after delivering what is queued, within
        // SERIAL_CLOSE_BOUND_MS however the driver treats a cancel. Only a
        // handler it is in can hold it longer, and it is not left there:
        // the handler uses the caller's objects.
        WaitForSingleObject(left_.get(), INFINITE);
        // Windows holds a thread's end until the I/O it started completes:
        // for an operation given up on, possibly for minutes.
        WaitForSingleObject(thread_.get(), SERIAL_CANCELLED_WAIT_MS);
        thread_.reset();
    }
    // The records (those not given up), the events and the lock, then the
    // handle itself.
    wait_.reset();
    read_.reset();
    write_.event.reset();
    stop_.reset();
    left_.reset();
    lock_.destroy();
    port_.reset();
    deviceCalls_.bind(nullptr);
    open_ = false;
}

bool SerialPort::send(const std::string& bytes, int32_t* count) {
    // An empty string or a closed port writes nothing.
    if (!port_.valid() || bytes.empty()) return false;
    DWORD written = 0;
    OVERLAPPED* overlapped = write_.begin();
    if (!WriteFile(port_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   overlapped)) {
        // Anything but a pending write failed at once.
        if (GetLastError() != ERROR_IO_PENDING) return false;
        // A write that runs out of its time-out completes with fewer bytes
        written = 0;
        GetOverlappedResult(port_.get(), overlapped, &written, TRUE);
        if (written != bytes.size())
            reportText(kMsgShortWrite + std::to_string(written) + kMsgShortWriteUnit);
    }
    // Nothing written counts as a failed send.
    if (written == 0) return false;
    if (count) *count = static_cast<int32_t>(written);
    return true;
}

bool SerialPort::modemLines(uint32_t* state) {
    if (!port_.valid()) {
        reportSystemError(kNameNotStarted, GetLastError());
        return false;
    }
    DWORD lines = 0;
    if (!GetCommModemStatus(port_.get(), &lines)) {
        reportSystemError("GetCommModemStatus", GetLastError());
        return false;
    }
    if (state) *state = lines;
    return true;
}

bool SerialPort::escape(int32_t code) {
    if (!InRange(code, 1, 8)) return false;
    if (!port_.valid()) {
        reportSystemError(kNameNotStarted, GetLastError());
        return false;
    }
    if (!EscapeCommFunction(port_.get(), kEscapeFunctions[code - 1])) {
        reportSystemError("EscapeCommFunction", GetLastError());
        return false;
    }
    return true;
}

bool SerialPort::purge(bool output, bool input) {
    // Only an open port can be purged.
    if (!open_) {
        reportSystemError(kNameNotStarted, GetLastError());
        return false;
    }
    // Neither flag: nothing to discard.
    if (!output && !input) return false;
    // The input selection replaces the output one
    DWORD flags = output ? (PURGE_TXABORT | PURGE_TXCLEAR) : 0;
    if (input) flags = PURGE_RXABORT | PURGE_RXCLEAR;
    DWORD code = calls_->purge(flags);
    if (code != ERROR_SUCCESS) {
        reportSystemError("PurgeComm", code);
        return false;
    }
    return true;
}

std::string SerialPort::describe() {
    if (!port_.valid()) {
        reportSystemError(kNameNotStarted, GetLastError());
        return std::string();
    }
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port_.get(), &dcb)) {
        reportSystemError("GetCommState", GetLastError());
        return std::string();
    }
    return DescribeDcb(portName_, dcb);
}

void SerialPort::reportText(const std::string& text) {
    if (onError_) onError_(context_, text);
}

void SerialPort::reportSystemError(const char* what, DWORD code) {
    if (onError_) onError_(context_, SystemErrorText(what, code));
}

DWORD WINAPI SerialPort::ListeningThread(void* self) {
    SerialPort& port = *static_cast<SerialPort*>(self);
    port.listen();
    // The thread's last touch of the object: close may release it from here.
    SetEvent(port.left_.get());
    return 0;
}

void SerialPort::lineState(uint32_t outputQueue, uint32_t inputQueue, uint32_t errorFlags,
                           uint32_t statusFlags) {
    if (onLineState_) onLineState_(context_, outputQueue, inputQueue, errorFlags, statusFlags);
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
    if (onData_) onData_(context_, bytes, static_cast<int32_t>(got));
    lock_.leave();
}

void SerialPort::reportEvents(DWORD mask) {
    DWORD lines = 0;
    if (calls_->modemStatus(&lines) != ERROR_SUCCESS) lines = 0;
    for (const EventCode& e : kEventCodes) {
        if (!(mask & e.event)) continue;
        int32_t code = (e.line == 0 || (lines & e.line)) ? e.onCode : e.offCode;
        if (code != 0 && onEvent_) onEvent_(context_, code);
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
    if (onData_) onData_(context_, &first, 1);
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
        // Line errors at once: the call has cleared them, and a framing
        // error comes with its byte, which the read below would otherwise
        // take while the error went unsaid.
        if (errors > 0) lineState(0, 0, errors, 0);
        // What waits to be sent and to be read.
        if (stat.cbOutQue > 0) lineState(stat.cbOutQue, 0, 0, 0);
        if (stat.cbInQue > 0) {
            lineState(0, stat.cbInQue, 0, 0);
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

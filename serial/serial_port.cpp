#include "serial/serial_port.h"

#include <cstring>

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

constexpr DWORD kEscapeFunctions[] = {CLRDTR, CLRRTS, SETDTR, SETRTS,
                                      SETXOFF, SETXON, SETBREAK, CLRBREAK};

}  // namespace

OVERLAPPED* SerialCompletion::begin() {
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = event.get();
    return &overlapped;
}

uint32_t SerialSendBoundMs(const COMMTIMEOUTS& timeouts, size_t bytes) {
    const uint64_t driver = static_cast<uint64_t>(timeouts.WriteTotalTimeoutMultiplier) * bytes +
                            timeouts.WriteTotalTimeoutConstant;
    const uint64_t bound = driver + SERIAL_CANCELLED_WAIT_MS;
    // A wait of INFINITE would be no bound at all.
    return bound < INFINITE ? static_cast<uint32_t>(bound) : INFINITE - 1;
}

SerialPort::~SerialPort() {
    close();
    // The thread that close gave up touches the object until it leaves.
    if (givenUp_) {
        WaitForSingleObject(left_.get(), INFINITE);
        reclaimGivenUp();
    }
}

bool SerialPort::open(int32_t portNumber, SerialSettings& settings, DataHandler onData,
                      EventHandler onEvent, LineStateHandler onLineState, ErrorHandler onError,
                      void* context) {
    // Refusals leave the object and its stored handlers as they are
    const char* refusal = nullptr;
    if (open_)
        refusal = kMsgAlreadyOpen;
    else if (listening_ || (givenUp_ && !reclaimGivenUp()))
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
    // given as calls is open already, unless they refuse it as a device
    // would
    HANDLE port = nullptr;
    openCode_ = calls_->openDevice(device, &port);
    if (openCode_ != ERROR_SUCCESS) {
        listening_ = false;
        reportSystemError(kNamePortHandle, openCode_);
        return false;
    }
    if (ownsDevice()) {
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
    for (std::unique_ptr<SerialCompletion>* record : {&wait_, &read_, &write_})
        if (!*record) *record = std::make_unique<SerialCompletion>();
    bool all = true;
    for (ScopedHandle* event : {&wait_->event, &read_->event, &write_->event, &stop_, &left_}) {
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
        // SERIAL_CLOSE_BOUND_MS however the driver treats a cancel. One held
        // longer, in a driver's call or a handler, keeps what it may touch.
        if (WaitForSingleObject(left_.get(), SERIAL_LEAVE_BOUND_MS) == WAIT_TIMEOUT) {
            givenUp_ = true;
            open_ = false;
            return;
        }
        // Windows holds a thread's end until the I/O it started completes:
        // for an operation given up on, possibly for minutes.
        WaitForSingleObject(thread_.get(), SERIAL_CANCELLED_WAIT_MS);
    }
    release();
}

void SerialPort::release() {
    thread_.reset();
    // The records (those not given up), the events and the lock, then the
    // handle itself.
    wait_.reset();
    read_.reset();
    write_.reset();
    stop_.reset();
    left_.reset();
    lock_.destroy();
    port_.reset();
    deviceCalls_.bind(nullptr);
    open_ = false;
}

bool SerialPort::reclaimGivenUp() {
    if (WaitForSingleObject(left_.get(), 0) != WAIT_OBJECT_0) return false;
    WaitForSingleObject(thread_.get(), SERIAL_CANCELLED_WAIT_MS);
    release();
    givenUp_ = false;
    return true;
}

bool SerialPort::send(const std::string& bytes, int32_t* count) {
    // An empty string or a closed port writes nothing.
    if (!open_ || !write_ || bytes.empty()) return false;
    // What goes out stays in the record for as long as the driver may read
    // it: a write given up keeps it.
    SerialCompletion& record = *write_;
    record.bytes.assign(bytes.begin(), bytes.end());
    const DWORD size = static_cast<DWORD>(record.bytes.size());
    DWORD written = 0;
    DWORD status = calls_->write(record.bytes.data(), size, &written, record.begin());
    if (status == ERROR_IO_PENDING) {
        // A write that runs out of its time-out completes with fewer bytes;
        // one that a driver holds beyond it is cancelled.
        status = calls_->finish(&record.overlapped, &written, SerialSendBoundMs(timeouts_, size));
        if (status == ERROR_IO_INCOMPLETE) {
            calls_->cancel();
            status = calls_->finish(&record.overlapped, &written, SERIAL_CANCELLED_WAIT_MS);
            // Left to the driver, which may still read from it.
            if (status == ERROR_IO_INCOMPLETE) {
                static_cast<void>(write_.release());
                written = 0;
            }
        }
        if (written != size)
            reportText(kMsgShortWrite + std::to_string(written) + kMsgShortWriteUnit);
    } else if (status != ERROR_SUCCESS) {
        // Anything but a pending write failed at once.
        return false;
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
    if (code < 1 || code > 8) return false;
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

}  // namespace mub

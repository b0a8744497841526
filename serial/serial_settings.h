// What a COM port is set to: the settings record that SerialPort's open and
// configure take, and what configure makes of it for the driver (the DCB,
// the time-outs, the queue sizes), with the codes of the events that the
// listening thread reports, and the device name of a port number. Nothing
// here needs an open port.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace mub {

// Twenty-six signed 32-bit fields, in this order (numbers in the comments).
// Out-of-range values fall back as noted; configure writes the fallback 0
// back for the flow-control fields 13 to 19, 24 and 25, which count only
// when flowControl (12) is greater than 0. The program fills baudRate only.
struct SerialSettings {
    int32_t baudRate = 0;                     // 0: > 0 as it is, else 9600
    int32_t dataBits = 0;                     // 1: 6 to 8, else 8
    int32_t parity = 0;                       // 2: 1 odd, 2 even, 3 mark, 4 space, else none
    int32_t stopBits = 0;                     // 3: 1 one and a half, 2 two, else one
    int32_t inputQueueSize = 0;               // 4: > 0, else 4096
    int32_t outputQueueSize = 0;              // 5: > 0, else 4096
    int32_t readIntervalTimeout = 0;          // 6: ms > 0, else 0xFFFFFFFF
    int32_t readTotalTimeoutMultiplier = 0;   // 7: ms > 0, else 0
    int32_t readTotalTimeoutConstant = 0;     // 8: ms > 0, else 0
    int32_t writeTotalTimeoutMultiplier = 0;  // 9: ms > 0, else 100
    int32_t writeTotalTimeoutConstant = 0;    // 10: ms > 0, else 1000
    int32_t eventChar = 0;                    // 11: 1 to 128, else the port's own stays
    int32_t flowControl = 0;                  // 12: > 0 makes 13 to 19, 24, 25 count
    int32_t dtrControl = 0;                   // 13: 1 or 2, else 0
    int32_t dsrOutputFlow = 0;                // 14: 1, else 0
    int32_t dsrSensitivity = 0;               // 15: 1, else 0
    int32_t rtsControl = 0;                   // 16: 1 to 3, else 0
    int32_t ctsOutputFlow = 0;                // 17: 1, else 0
    int32_t xonXoffOutput = 0;                // 18: 1, else 0
    int32_t xonXoffInput = 0;                 // 19: 1, else 0
    int32_t xonLimit = 0;                     // 20: > 0 (low 16 bits), else 256
    int32_t xoffLimit = 0;                    // 21: > 0 (low 16 bits), else 256
    int32_t xonChar = 0;                      // 22: 1 to 127, else 17
    int32_t xoffChar = 0;                     // 23: 1 to 127, else 19
    int32_t discardNul = 0;                   // 24: 1, else 0
    int32_t txContinueOnXoff = 0;             // 25: 1, else 0
};
static_assert(sizeof(SerialSettings) == 26 * sizeof(int32_t), "26 fields of 32 bits");

// The codes the event handler receives, one for each event of a wait.
constexpr int32_t SERIAL_EVENT_BREAK = 1;
constexpr int32_t SERIAL_EVENT_CTS_ON = 2;
constexpr int32_t SERIAL_EVENT_DSR_ON = 3;
constexpr int32_t SERIAL_EVENT_ERROR = 4;
constexpr int32_t SERIAL_EVENT_RING = 5;
constexpr int32_t SERIAL_EVENT_RLSD_ON = 6;
constexpr int32_t SERIAL_EVENT_FLAG_CHAR = 7;
constexpr int32_t SERIAL_EVENT_CTS_OFF = 8;
constexpr int32_t SERIAL_EVENT_DSR_OFF = 9;
constexpr int32_t SERIAL_EVENT_RLSD_OFF = 10;
constexpr int32_t SERIAL_EVENT_TX_EMPTY = 11;
constexpr int32_t SERIAL_EVENT_RX80_FULL = 12;

constexpr int32_t SERIAL_DEFAULT_QUEUE_SIZE = 4096;

// What configure gives a port for a settings record: the DCB built on the
// one the port reported, the time-outs and the queue sizes. Writes the
// fallback 0 back into the record for out-of-range flow-control fields.
struct SerialSetup {
    DCB dcb;
    COMMTIMEOUTS timeouts;
    int32_t inputQueueSize;
    int32_t outputQueueSize;
};
SerialSetup BuildSerialSetup(const DCB& current, SerialSettings& settings);

// The DCB's flags word (fBinary ... fAbortOnError), as one number.
uint32_t DcbFlags(const DCB& dcb);
void SetDcbFlags(DCB& dcb, uint32_t flags);

// "COM9,115200,N,1,8": port name, baud rate, parity letter, stop bits,
// data bits.
std::string DescribeDcb(const std::string& portName, const DCB& dcb);

// "COM" + n below 10; "\\.\COM" + n from 10 on, since only COM1 to COM9 are
// reserved device names that CreateFileA resolves without the prefix.
std::string SerialDeviceName(int32_t portNumber);

}  // namespace mub

#include "serial/serial_settings.h"

#include <cstddef>
#include <cstring>

namespace mub {
namespace {

constexpr uint32_t kBaseFlags = 0x4001;  // fBinary, fAbortOnError
constexpr uint32_t kParityFlag = 0x0002;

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

}  // namespace mub

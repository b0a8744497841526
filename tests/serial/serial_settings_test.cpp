// What configure gives a port for a settings record, and the texts of
// describe and of the device names. No port is needed: this is the DCB the
// port would get.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "serial/serial_settings.h"

namespace mub {
namespace {

// Stands for what the driver reports before configure runs. The values differ from the fallbacks
// tested below (9600 baud, 8 data bits, no parity, one stop bit), so a field that configure
// forgets to set shows up as 4800, 5, mark or two.
DCB PortReported() {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 4800;
    dcb.ByteSize = 5;
    dcb.Parity = MARKPARITY;
    dcb.StopBits = TWOSTOPBITS;
    // Three different letters, so that a test can tell which of the port's characters was kept.
    dcb.ErrorChar = 'e';
    dcb.EofChar = 'f';
    dcb.EvtChar = 'q';
    // Every flag bit starts as one. A bit that configure fails to clear then spoils the
    // comparisons with 0x4001.
    SetDcbFlags(dcb, 0xFFFFFFFF);
    return dcb;
}

// Writes fallbacks back into the given record, as configure does.
SerialSetup Build(SerialSettings& settings) { return BuildSerialSetup(PortReported(), settings); }

// The five time-outs in the order of the COMMTIMEOUTS record.
std::vector<DWORD> Timeouts(const SerialSetup& setup) {
    const COMMTIMEOUTS& t = setup.timeouts;
    return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
            t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
}

// 9601 is there to show that a rate is not rounded to a common one.
TEST(SerialSetup, BaudRateGoesToTheDriverAsItIsOr9600WhenNotPositive) {
    // The baud list's 51200 and 102400 among them: the machine listens at
    // the rate chosen, or the driver refuses it with its own error.
    for (int32_t rate : {110, 4800, 9600, 51200, 57600, 102400, 115200, 230400, 9601}) {
        SerialSettings s;
        s.baudRate = rate;
        EXPECT_EQ(Build(s).dcb.BaudRate, static_cast<DWORD>(rate));
    }
    // A plain cast would turn -9600 into 4294957696; the fallback has to be chosen while the value
    // is still signed.
    for (int32_t rate : {0, -9600}) {
        SerialSettings s;
        s.baudRate = rate;
        EXPECT_EQ(Build(s).dcb.BaudRate, 9600u) << rate;
    }
}

// Data bits 6 to 8, parity 0 to 4 and stop bits 1 and 2 are taken as given; other values become 8
// bits, no parity and one stop bit. The parity check goes on for odd and even only, not for mark
// or space.
TEST(SerialSetup, LineFormatFieldsAndTheirFallbacks) {
    struct Case {
        int32_t dataBits, parity, stopBits;
        BYTE byteSize, dcbParity, dcbStopBits;
        bool parityCheck;
    };
    // The first three columns are the settings, the rest the expected DCB. The row with 5 data
    // bits expects 8 although the port itself reported 5, so the fallback is a fixed value and not
    // the port's own.
    const Case cases[] = {
        {0, 0, 0, 8, NOPARITY, ONESTOPBIT, false},
        {6, 1, 1, 6, ODDPARITY, ONE5STOPBITS, true},  // field 1 is one and a half
        {7, 2, 2, 7, EVENPARITY, TWOSTOPBITS, true},
        {8, 3, 3, 8, MARKPARITY, ONESTOPBIT, false},
        {5, 4, -1, 8, SPACEPARITY, ONESTOPBIT, false},
        {9, 5, 0, 8, NOPARITY, ONESTOPBIT, false},
        {-7, -1, 0, 8, NOPARITY, ONESTOPBIT, false},
    };
    for (const Case& c : cases) {
        // Names the failing row by its three inputs, since the expectations below are shared by
        // all rows.
        SCOPED_TRACE(testing::Message() << c.dataBits << " " << c.parity << " " << c.stopBits);
        SerialSettings s;
        s.dataBits = c.dataBits;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        DCB dcb = Build(s).dcb;
        EXPECT_EQ(dcb.ByteSize, c.byteSize);
        EXPECT_EQ(dcb.Parity, c.dcbParity);
        EXPECT_EQ(dcb.StopBits, c.dcbStopBits);
        EXPECT_EQ(dcb.fParity, c.parityCheck ? 1u : 0u);
        EXPECT_EQ(dcb.fBinary, 1u);
        EXPECT_EQ(dcb.fAbortOnError, 1u);
    }
}

TEST(SerialSetup, AllZeroSettingsGiveTheProgramsPort) {
    SerialSettings zero;
    SerialSetup setup = Build(zero);
    EXPECT_EQ(setup.dcb.BaudRate, 9600u);
    EXPECT_EQ(DcbFlags(setup.dcb), 0x4001u);  // the port's own flags are replaced
    EXPECT_EQ(setup.inputQueueSize, 4096);
    EXPECT_EQ(setup.outputQueueSize, 4096);
    // With these read values a read returns at once with whatever has arrived, even nothing. A
    // write gets 100 ms a byte plus 1000 ms, so 10 bytes may take 2000 ms.
    EXPECT_EQ(Timeouts(setup), (std::vector<DWORD>{MAXDWORD, 0, 0, 100, 1000}));
    EXPECT_EQ(setup.dcb.XonLim, 256);
    EXPECT_EQ(setup.dcb.XoffLim, 256);
    EXPECT_EQ(setup.dcb.XonChar, 17);
    EXPECT_EQ(setup.dcb.XoffChar, 19);
    // Characters configure does not set keep the port's values.
    EXPECT_EQ(setup.dcb.EvtChar, 'q');
    EXPECT_EQ(setup.dcb.ErrorChar, 'e');
    EXPECT_EQ(setup.dcb.EofChar, 'f');
}

// The first record gives valid values, different within each group so that two swapped fields
// would show. The second gives values just outside the ranges and expects the fallbacks.
TEST(SerialSetup, QueueSizesTimeOutsLimitsAndCharactersWhenGiven) {
    SerialSettings s;
    s.inputQueueSize = 100;
    s.outputQueueSize = 200;
    s.readIntervalTimeout = 5;
    s.readTotalTimeoutMultiplier = 6;
    s.readTotalTimeoutConstant = 7;
    s.writeTotalTimeoutMultiplier = 8;
    s.writeTotalTimeoutConstant = 9;
    s.xonLimit = 0x12345;  // low 16 bits
    s.xoffLimit = 1;
    // 127 is the highest XON character taken; 128 falls back to 17 in the second record.
    s.xonChar = 127;
    s.xoffChar = 1;
    // The event character's range reaches one further than XON's: 128 is taken here, 129 is
    // refused below.
    s.eventChar = 128;
    SerialSetup setup = Build(s);
    EXPECT_EQ(setup.inputQueueSize, 100);
    EXPECT_EQ(setup.outputQueueSize, 200);
    EXPECT_EQ(Timeouts(setup), (std::vector<DWORD>{5, 6, 7, 8, 9}));
    EXPECT_EQ(setup.dcb.XonLim, 0x2345);
    EXPECT_EQ(setup.dcb.XoffLim, 1);
    EXPECT_EQ(setup.dcb.XonChar, 127);
    EXPECT_EQ(setup.dcb.XoffChar, 1);
    // DCB characters are plain char, which is signed on the usual Windows compilers, so 128 would
    // read back as -128 without the cast.
    EXPECT_EQ(static_cast<unsigned char>(setup.dcb.EvtChar), 128);

    SerialSettings out;
    out.inputQueueSize = -1;
    out.readIntervalTimeout = -1;
    out.writeTotalTimeoutMultiplier = -1;
    out.xonLimit = -1;
    out.xonChar = 128;
    out.xoffChar = -19;
    out.eventChar = 129;
    setup = Build(out);
    EXPECT_EQ(setup.inputQueueSize, 4096);
    EXPECT_EQ(setup.timeouts.ReadIntervalTimeout, MAXDWORD);
    // A plain cast of -1 would give 4294967295 here.
    EXPECT_EQ(setup.timeouts.WriteTotalTimeoutMultiplier, 100u);
    EXPECT_EQ(setup.dcb.XonLim, 256);
    EXPECT_EQ(setup.dcb.XonChar, 17);
    EXPECT_EQ(setup.dcb.XoffChar, 19);
    // Unlike XON and XOFF, the event character has no fixed fallback: a refused value leaves the
    // port's own.
    EXPECT_EQ(setup.dcb.EvtChar, 'q');
}

// Leaves flowControl alone, so the caller must set that switch itself for these nine fields to
// count.
SerialSettings AllFlowFields(int32_t value) {
    SerialSettings s;
    s.dtrControl = s.dsrOutputFlow = s.dsrSensitivity = s.rtsControl = s.ctsOutputFlow =
        s.xonXoffOutput = s.xonXoffInput = s.discardNul = s.txContinueOnXoff = value;
    return s;
}

TEST(SerialSetup, FlowControlFieldsCountOnlyWithTheSwitch) {
    SerialSettings s = AllFlowFields(1);
    EXPECT_EQ(DcbFlags(Build(s).dcb), 0x4001u);
    EXPECT_EQ(s.dtrControl, 1);  // untouched without the switch

    // DTR and RTS get values above one, so that their two-bit fields are checked in full and not
    // just their low bits.
    s.flowControl = 1;
    s.dtrControl = 2;
    s.rtsControl = 3;
    s.parity = 2;
    DCB dcb = Build(s).dcb;
    // Each field lands in its own DCB bit field.
    EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 1u);
    EXPECT_EQ(dcb.fDtrControl, 2u);
    EXPECT_EQ(dcb.fDsrSensitivity, 1u);
    EXPECT_EQ(dcb.fTXContinueOnXoff, 1u);
    EXPECT_EQ(dcb.fOutX, 1u);
    EXPECT_EQ(dcb.fInX, 1u);
    EXPECT_EQ(dcb.fErrorChar, 0u);
    EXPECT_EQ(dcb.fNull, 1u);
    EXPECT_EQ(dcb.fRtsControl, 3u);
    EXPECT_EQ(dcb.fParity, 1u);
    // The same result as one number: 0x4001 for binary and abort on error, 0xE for parity, CTS and
    // DSR, 0x20 for DTR 2, 0x3C0 for the four single bits from 6 to 9, 0x800 for null discard and
    // 0x3000 for RTS 3.
    EXPECT_EQ(DcbFlags(dcb), 0x7BEFu);
}

TEST(SerialSetup, OutOfRangeFlowControlFieldsFallBackToZeroInTheCallersRecord) {
    for (int32_t value : {-1, 4, 1000}) {
        SCOPED_TRACE(value);
        SerialSettings s = AllFlowFields(value);
        // 5 works as switched on: the fields are reset in the record, which does not happen while
        // the switch is zero.
        s.flowControl = 5;
        EXPECT_EQ(DcbFlags(Build(s).dcb), 0x4001u);
        // Reads the record after Build has written to it, so the Build call above must come first.
        for (int32_t field : {s.dtrControl, s.dsrOutputFlow, s.dsrSensitivity, s.rtsControl,
                              s.ctsOutputFlow, s.xonXoffOutput, s.xonXoffInput, s.discardNul,
                              s.txContinueOnXoff})
            EXPECT_EQ(field, 0);
    }
    // 2 is in range for DTR and RTS control only, 3 for RTS control only.
    SerialSettings s = AllFlowFields(2);
    s.flowControl = 1;
    DCB dcb = Build(s).dcb;
    EXPECT_EQ(s.dtrControl, 2);
    EXPECT_EQ(s.rtsControl, 2);
    EXPECT_EQ(s.ctsOutputFlow, 0);
    EXPECT_EQ(s.discardNul, 0);
    EXPECT_EQ(dcb.fDtrControl, 2u);
    EXPECT_EQ(dcb.fRtsControl, 2u);
    // DTR control starts at bit 4 and RTS control at bit 12, hence the factors 16 and 4096; the
    // sum is 0x6021.
    EXPECT_EQ(DcbFlags(dcb), 0x4001u + 2 * 16 + 2 * 4096);
    s = AllFlowFields(3);
    s.flowControl = 1;
    // Called only for what it writes back into s.
    Build(s);
    EXPECT_EQ(s.dtrControl, 0);
    EXPECT_EQ(s.rtsControl, 3);
}

TEST(SerialDescribe, NameBaudParityStopBitsDataBits) {
    struct Case {
        const char* name;
        DWORD baud;
        BYTE parity, stopBits, byteSize;
        const char* text;
    };
    const Case cases[] = {
        {"COM9", 115200, NOPARITY, ONESTOPBIT, 8, "COM9,115200,N,1,8"},
        {"COM10", 9600, ODDPARITY, ONE5STOPBITS, 7, "COM10,9600,O,1.5,7"},
        {"COM3", 110, EVENPARITY, TWOSTOPBITS, 6, "COM3,110,E,2,6"},
        {"COM255", 256000, MARKPARITY, ONESTOPBIT, 8, "COM255,256000,M,1,8"},
        {"COM1", 1200, SPACEPARITY, ONESTOPBIT, 8, "COM1,1200,S,1,8"},
    };
    for (const Case& c : cases) {
        // Starts from the port with all flags on, which must leave the text unchanged.
        DCB dcb = PortReported();
        dcb.BaudRate = c.baud;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        dcb.ByteSize = c.byteSize;
        EXPECT_EQ(DescribeDcb(c.name, dcb), c.text);
    }
}

// Runs the settings through Build first, so the text shows the fallbacks too: baud 0 reads 9600,
// and the unset parity and data bits read N and 8.
TEST(SerialDescribe, SettingsAsAPortWouldShowThem) {
    struct Case {
        int32_t baudRate, stopBits;
        const char* text;
    };
    const Case cases[] = {
        {115200, 0, "COM9,115200,N,1,8"},
        {230400, 0, "COM9,230400,N,1,8"},
        {0, 0, "COM9,9600,N,1,8"},
        {115200, 1, "COM9,115200,N,1.5,8"},
        {19200, 2, "COM9,19200,N,2,8"},
    };
    for (const Case& c : cases) {
        SerialSettings s;
        s.baudRate = c.baudRate;
        s.stopBits = c.stopBits;
        EXPECT_EQ(DescribeDcb("COM9", Build(s).dcb), c.text);
    }
}

TEST(SerialDeviceName, PlainBelowTenWithTheDevicePrefixFromTen) {
    EXPECT_EQ(SerialDeviceName(1), "COM1");
    EXPECT_EQ(SerialDeviceName(9), "COM9");
    EXPECT_EQ(SerialDeviceName(10), "\\\\.\\COM10");
    EXPECT_EQ(SerialDeviceName(255), "\\\\.\\COM255");
}

}  // namespace
}  // namespace mub

// The USB bridge library, BridgeMini.dll, as the program uses it.
//
// Six functions, each taking the address of the one BridgeConfig record
// first and returning a 32-bit status (0 is success) that callers take as
// unsigned. The library is bound by name from the program's directory on
// first use of the USB link, so that the COM link runs without the file.
#pragma once

#include <cstdint>
#include <string>

#include "base/baud_list.h"

namespace mub {

// Five signed 32-bit fields, in this order; filled at start-up, the time-outs
// rewritten before every read and write.
struct BridgeConfig {
    int32_t vendorId;
    int32_t productId;
    int32_t readTimeout;   // ms
    int32_t writeTimeout;  // ms
    int32_t reserved;
};
static_assert(sizeof(BridgeConfig) == 20, "the library reads five 32-bit fields");

constexpr int32_t BRIDGE_VENDOR_ID = 3690;   // 0x0E6A
constexpr int32_t BRIDGE_PRODUCT_ID = 259;   // 0x0103
constexpr int32_t BRIDGE_DEVICE_NUMBER = 1;

// The program's record as it starts: its bridge's ids, time-outs of one
// second until the first read or write sets them.
constexpr BridgeConfig PROGRAM_BRIDGE_CONFIG = {BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID, 1000, 1000, 0};

// The mode bytes of a connection: 1, index of the baud rate in the list of
// combo box 1024 (0 = 4800 ... 7 = 115200), 0, 1.
struct BridgeMode {
    uint8_t bytes[4];
};
BridgeMode MakeBridgeMode(int baudIndex);

constexpr uint32_t LINK_NO_DEVICE = 0xE0000003u;
constexpr uint32_t LINK_DEVICE_IN_USE = 0xE0000012u;
// Status of a call into a library that could not be loaded or lacks the
// function: the link counts as lost.
constexpr uint32_t BRIDGE_NOT_LOADED = LINK_NO_DEVICE;

constexpr const char* BRIDGE_LIBRARY_NAME = "BridgeMini.dll";

// The six operations of the bridge, as the link uses them: on Windows the
// bound library (LibraryBridge), in tests the emulator's bridge device.
// Every operation takes the one BridgeConfig record of the program and
// returns the library's status reduced to 32 bits, taken as unsigned.
class Bridge {
public:
    virtual ~Bridge() = default;
    virtual uint32_t connect(BridgeConfig& config, int32_t deviceNumber) = 0;
    // Harmless when not connected.
    virtual uint32_t disconnect(BridgeConfig& config) = 0;
    virtual uint32_t setMode(BridgeConfig& config, BridgeMode& mode, int32_t length) = 0;
    // data may be null when length is 0; *written is not read afterwards.
    virtual uint32_t write(BridgeConfig& config, const uint8_t* data, int32_t length,
                           int32_t* written) = 0;
    // Waits at most the record's read time-out; *count is the number of
    // bytes read, taken as a signed 16-bit number by the caller.
    virtual uint32_t read(BridgeConfig& config, uint8_t* buffer, int32_t length,
                          int32_t* count) = 0;
    // Discards what the device has received and nobody has read.
    virtual uint32_t clear(BridgeConfig& config) = 0;
    // False, with the reason, when the bridge can never answer: a library
    // that is there but cannot be loaded, or lacks one of the six
    // functions. A missing device is no such reason.
    virtual bool usable(std::string* reason) {
        (void)reason;
        return true;
    }
};

}  // namespace mub

#ifdef _WIN32
namespace mub {

// The library's functions as exported (undecorated names, __stdcall).
extern "C" {
typedef int32_t(__stdcall* MA101_ConnectBridgeFn)(BridgeConfig* config, int32_t deviceNumber);
typedef int32_t(__stdcall* MA101_DisconnectBridgeFn)(BridgeConfig* config);
typedef int32_t(__stdcall* MA101_SetModeFn)(BridgeConfig* config, uint8_t* mode, int32_t length);
typedef int32_t(__stdcall* MA101_WriteDataFn)(BridgeConfig* config, const uint8_t* data,
                                              int32_t length, int32_t* written);
typedef int32_t(__stdcall* MA101_ReadDataFn)(BridgeConfig* config, uint8_t* buffer,
                                             int32_t length, int32_t* count);
typedef int32_t(__stdcall* MA101_ClearDevBufferFn)(BridgeConfig* config);
}

// Calls into the bound library. Each loads it on first use; when it cannot
// be loaded, or lacks the function, the call returns BRIDGE_NOT_LOADED
// (counts as a lost link) and touches no argument.
uint32_t MA101_ConnectBridge(BridgeConfig* config, int32_t deviceNumber);
uint32_t MA101_DisconnectBridge(BridgeConfig* config);
uint32_t MA101_SetMode(BridgeConfig* config, BridgeMode* mode, int32_t length);
uint32_t MA101_WriteData(BridgeConfig* config, const uint8_t* data, int32_t length,
                         int32_t* written);
uint32_t MA101_ReadData(BridgeConfig* config, uint8_t* buffer, int32_t length, int32_t* count);
uint32_t MA101_ClearDevBuffer(BridgeConfig* config);

// Whether the library file lies in the program's directory (start-up check
// in USB mode); does not load it.
bool BridgeLibraryPresent();


}  // namespace mub
#endif

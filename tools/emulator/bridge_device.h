// The USB bridge with a machine behind it: the six operations of the bridge
// library over a MachineLoader, portable, driven by a Clock. The stand-in
// BridgeMini.dll is a thin Win32 shell around it; tests run it on a virtual
// clock.
//
// Every operation takes the caller's five-field record (vendor id, product
// id, read time-out ms, write time-out ms, reserved) and returns a status,
// 0 for success.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/emulator/clock.h"
#include "tools/emulator/machine_config.h"
#include "tools/emulator/machine_loader.h"

namespace mub::emu {

constexpr uint32_t BRIDGE_OK = 0;
constexpr uint32_t BRIDGE_NO_DEVICE = 0xE0000003u;
constexpr uint32_t BRIDGE_DEVICE_IN_USE = 0xE0000012u;
constexpr uint32_t BRIDGE_BAD_ARGUMENT = 0xE0000001u;
constexpr uint32_t BRIDGE_WRITE_TIMEOUT = 0xE0000004u;
constexpr uint32_t BRIDGE_BAD_CONFIGURATION = 0xE00000F0u;

// Line speeds by the baud index of the mode bytes 1, index, 0, 1.
constexpr uint32_t BRIDGE_BAUD_RATES[8] = {4800, 9600, 19200, 38400, 51200, 57600, 102400, 115200};

class BridgeDevice {
public:
    using ReportSink = std::function<void(const UpdateReport&)>;
    using TraceSink = std::function<void(const std::string& line)>;

    BridgeDevice(const MachineConfig& config, Clock& clock);

    void SetReportSink(ReportSink sink) { reportSink_ = std::move(sink); }
    void SetTraceSink(TraceSink sink) { traceSink_ = std::move(sink); }

    // Connected when the ids and device number are the machine's and it is
    // plugged in; connecting again with the same record keeps the
    // connection. Another record while one holds it: device in use.
    uint32_t Connect(const int32_t* config, int32_t deviceNumber);
    // Harmless when not connected.
    uint32_t Disconnect(const int32_t* config);
    // Takes the line speed from the baud index.
    uint32_t SetMode(const int32_t* config, const uint8_t* mode, int32_t length);
    // Returns when the last byte is on the line, or when the write time-out
    // ends first (then with the bytes that went).
    uint32_t Write(const int32_t* config, const uint8_t* data, int32_t length, int32_t* written);
    // Waits until length bytes have come or the read time-out has passed.
    uint32_t Read(const int32_t* config, uint8_t* buffer, int32_t length, int32_t* count);
    // Drops what the machine has sent and nobody has read.
    uint32_t Clear(const int32_t* config);

    // Lets the machine run up to now and hands out the reports of ended
    // updates. Every operation does it first; a transport calls it when
    // time passes without a call, since an update that the program left
    // open ends on its own.
    void Sync();

    MachineLoader& loader() { return loader_; }
    bool connected() const { return owner_ != nullptr; }

private:
    bool Holds(const int32_t* config) const { return config && owner_ == config; }
    uint32_t Trace(uint32_t status, const std::string& call);

    const MachineConfig config_;
    Clock& clock_;
    MachineLoader loader_;
    const int32_t* owner_ = nullptr;
    int inUseLeft_;
    ReportSink reportSink_;
    TraceSink traceSink_;
};

}  // namespace mub::emu

#include "tools/emulator/bridge_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace mub::emu {
namespace {

constexpr int READ_TIMEOUT = 2;
constexpr int WRITE_TIMEOUT = 3;

std::string Hex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    size_t shown = std::min<size_t>(length, 8);
    for (size_t i = 0; i < shown; ++i) {
        if (i) hex += ' ';
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 0xF];
    }
    if (shown < length) hex += " ...";
    return hex;
}

uint64_t TimeoutUs(const int32_t* config, int field) {
    return config[field] > 0 ? uint64_t(config[field]) * 1000 : 0;
}

}  // namespace

BridgeDevice::BridgeDevice(const MachineConfig& config, Clock& clock)
    : config_(config),
      clock_(clock),
      loader_(config, clock.NowUs()),
      inUseLeft_(config.faults.deviceInUse) {}

void BridgeDevice::Sync() {
    loader_.Advance(clock_.NowUs());
    // A machine that went away takes the connection with it.
    if (!loader_.plugged()) owner_ = nullptr;
    UpdateReport report;
    while (loader_.TakeReport(&report))
        if (reportSink_) reportSink_(report);
}

uint32_t BridgeDevice::Trace(uint32_t status, const std::string& call) {
    if (traceSink_) {
        char line[64];
        std::snprintf(line, sizeof line, "%.3f ", clock_.NowUs() / 1000.0);
        char result[24];
        std::snprintf(result, sizeof result, " -> 0x%08X", static_cast<unsigned>(status));
        traceSink_(line + call + result);
    }
    return status;
}

uint32_t BridgeDevice::Connect(const int32_t* config, int32_t deviceNumber) {
    Sync();
    std::string call = "ConnectBridge device=" + std::to_string(deviceNumber);
    if (!config) return Trace(BRIDGE_BAD_ARGUMENT, call);
    if (config[0] != config_.vendorId || config[1] != config_.productId ||
        deviceNumber != config_.deviceNumber || !loader_.plugged())
        return Trace(BRIDGE_NO_DEVICE, call);
    if (inUseLeft_ > 0) {
        --inUseLeft_;
        return Trace(BRIDGE_DEVICE_IN_USE, call);
    }
    if (owner_ && owner_ != config) return Trace(BRIDGE_DEVICE_IN_USE, call);
    if (!owner_) loader_.DiscardArrived(clock_.NowUs());
    owner_ = config;
    return Trace(BRIDGE_OK, call);
}

uint32_t BridgeDevice::Disconnect(const int32_t* config) {
    // Whatever was sent before has reached the machine by now.
    clock_.SleepUntilUs(loader_.InputDoneUs());
    Sync();
    if (Holds(config)) owner_ = nullptr;
    return Trace(BRIDGE_OK, "DisconnectBridge");
}

uint32_t BridgeDevice::SetMode(const int32_t* config, const uint8_t* mode, int32_t length) {
    Sync();
    std::string call = "SetMode " + (mode && length > 0 ? Hex(mode, size_t(length)) : "-");
    if (!Holds(config)) return Trace(BRIDGE_NO_DEVICE, call);
    if (!mode || length < 4 || mode[0] != 1 || mode[1] > 7 || mode[2] != 0 || mode[3] != 1)
        return Trace(BRIDGE_BAD_ARGUMENT, call);
    loader_.SetBaud(BRIDGE_BAUD_RATES[mode[1]]);
    return Trace(BRIDGE_OK, call + " baud=" + std::to_string(loader_.baud()));
}

uint32_t BridgeDevice::Write(const int32_t* config, const uint8_t* data, int32_t length,
                             int32_t* written) {
    Sync();
    if (written) *written = 0;
    std::string call = "WriteData n=" + std::to_string(length);
    if (config) call += " wto=" + std::to_string(config[WRITE_TIMEOUT]);
    if (data && length > 0) call += " [" + Hex(data, size_t(length)) + "]";
    if (!Holds(config)) return Trace(BRIDGE_NO_DEVICE, call);
    if (length < 0 || (length > 0 && !data)) return Trace(BRIDGE_BAD_ARGUMENT, call);

    uint64_t now = clock_.NowUs();
    uint64_t deadline = now + TimeoutUs(config, WRITE_TIMEOUT);
    uint64_t lineFree = std::max(now, loader_.InputDoneUs());
    uint64_t byteUs = loader_.ByteUs();
    size_t fit = size_t(length);
    if (byteUs > 0) fit = deadline > lineFree ? std::min<uint64_t>(fit, (deadline - lineFree) / byteUs) : 0;

    loader_.Receive(std::string(reinterpret_cast<const char*>(data), fit), now);
    clock_.SleepUntilUs(loader_.InputDoneUs());
    Sync();
    if (written) *written = int32_t(fit);
    if (!loader_.plugged()) return Trace(BRIDGE_NO_DEVICE, call);
    return Trace(fit == size_t(length) ? BRIDGE_OK : BRIDGE_WRITE_TIMEOUT, call);
}

uint32_t BridgeDevice::Read(const int32_t* config, uint8_t* buffer, int32_t length, int32_t* count) {
    Sync();
    if (count) *count = 0;
    std::string call = "ReadData n=" + std::to_string(length);
    if (config) call += " rto=" + std::to_string(config[READ_TIMEOUT]);
    if (!Holds(config)) return Trace(BRIDGE_NO_DEVICE, call);
    if (length < 0 || (length > 0 && !buffer)) return Trace(BRIDGE_BAD_ARGUMENT, call);

    uint64_t deadline = clock_.NowUs() + TimeoutUs(config, READ_TIMEOUT);
    while (loader_.plugged() && loader_.Available(clock_.NowUs()) < size_t(length)) {
        uint64_t now = clock_.NowUs();
        if (now >= deadline) break;
        // At least a microsecond, so that time moves on a virtual clock too.
        clock_.SleepUntilUs(std::max(now + 1, std::min(loader_.NextEventUs(), deadline)));
    }
    Sync();
    std::string bytes = loader_.Take(clock_.NowUs(), size_t(length));
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    if (count) *count = int32_t(bytes.size());
    call += " got=" + std::to_string(bytes.size());
    if (!bytes.empty())
        call += " [" + Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) + "]";
    return Trace(loader_.plugged() ? BRIDGE_OK : BRIDGE_NO_DEVICE, call);
}

uint32_t BridgeDevice::Clear(const int32_t* config) {
    Sync();
    if (!Holds(config)) return Trace(BRIDGE_NO_DEVICE, "ClearDevBuffer");
    loader_.DiscardArrived(clock_.NowUs());
    return Trace(BRIDGE_OK, "ClearDevBuffer");
}

}  // namespace mub::emu

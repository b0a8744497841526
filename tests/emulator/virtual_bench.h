// The test host and the emulated bridge on one virtual clock: a whole
// upgrade, time-outs included, runs in no time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/emulator/test_host.h"
#include "tools/emulator/bridge_device.h"

namespace mub::emu {

using Settings = std::vector<std::pair<std::string, std::string>>;

// A machine configured by key=value settings, as a file would set it up.
inline MachineConfig Configured(const Settings& settings) {
    MachineConfig config;
    for (const auto& [key, value] : settings) {
        std::string error;
        EXPECT_TRUE(ApplyMachineSetting(key, value, &config, &error)) << error;
    }
    return config;
}

struct VirtualBench {
    explicit VirtualBench(const MachineConfig& config)
        : device(config, clock),
          wire(Calls(), [this] { return clock.NowUs(); }, [this](uint64_t us) { clock.AdvanceUs(us); }) {
        device.SetReportSink([this](const UpdateReport& r) { reports.push_back(r); });
    }

    hosttest::BridgeCalls Calls() {
        hosttest::BridgeCalls c;
        c.connect = [this](int32_t* cfg, int32_t n) { return int32_t(device.Connect(cfg, n)); };
        c.disconnect = [this](int32_t* cfg) { return int32_t(device.Disconnect(cfg)); };
        c.setMode = [this](int32_t* cfg, uint8_t* m, int32_t n) { return int32_t(device.SetMode(cfg, m, n)); };
        c.write = [this](int32_t* cfg, const uint8_t* d, int32_t n, int32_t* w) {
            return int32_t(device.Write(cfg, d, n, w));
        };
        c.read = [this](int32_t* cfg, uint8_t* b, int32_t n, int32_t* got) {
            return int32_t(device.Read(cfg, b, n, got));
        };
        c.clear = [this](int32_t* cfg) { return int32_t(device.Clear(cfg)); };
        return c;
    }

    VirtualClock clock;
    BridgeDevice device;
    hosttest::BridgeWire wire;
    std::vector<UpdateReport> reports;
};

// Deterministic bytes of every value.
inline std::string TestImage(size_t length, uint32_t seed = 1) {
    std::string image(length, '\0');
    for (char& c : image) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return image;
}

}  // namespace mub::emu

// One program with one emulated machine behind the chosen transport, on
// the virtual clock, for the link's tests of whole runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "app/window_seat.h"
#include "base/resource_ids.h"
#include "link/bridge_channel.h"
#include "link/line_channel.h"
#include "link/link.h"
#include "link/link_texts.h"
#include "link/run_control.h"
#include "link/transfer.h"
#include "tests/support/emulated_link.h"
#include "tests/support/fake_shell.h"

namespace mub::test {

inline const std::string kCaption = "Velquor点钞机升级工具v1.0";
// The message area once a connection has read the machine's identity.
inline const std::string kConnected = std::string(kMsgDeviceFound) + kMsgReadingInfo + kMsgInfoRead;

inline std::string Padded(const std::string& image) {
    std::string p = image;
    p.resize((image.size() + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE, '\xFF');
    return p;
}

inline std::string Image(size_t length) {
    std::string image(length, '\0');
    for (size_t i = 0; i < length; ++i) image[i] = static_cast<char>(i * 7 + i / 256);
    return image;
}

// The serial line a COM run goes over: a port the window scans, or a
// network serial server, which a front end reaches as its one port, its
// port running at the rate given, as mubtool --tcp reaches it.
enum class SerialKind { PORT, NETWORK };

// One program with one machine behind the chosen transport. Over COM the
// configured port is COM3 and the machine answers there unless a row moves
// it.
struct Rig {
    explicit Rig(LinkMode mode, const emu::MachineConfig& machine, int machinePort = 3,
                 SerialKind kind = SerialKind::PORT)
        : mode(mode),
          bridge(machine, shell),
          serial(shell),
          link{seat,
               shell,
               mode == LinkMode::USB ? static_cast<Channel&>(usbChannel) : comChannel,
               mode == LinkMode::USB          ? Reach::BRIDGE
               : kind == SerialKind::NETWORK ? Reach::OWN_PORT
                                             : Reach::SCAN_PORTS,
               run,
               port,
               "VQ7A",
               loaded,
               image} {
        if (kind == SerialKind::NETWORK) serial.serveOverNetwork();
        if (mode == LinkMode::COM) serial.addMachine(machinePort, machine);
        shell.texts[IDC_UPGRADE] = kCaptionUpgrade;
        shell.texts[IDC_DETECT] = kCaptionDetect;
        shell.texts[IDC_PACKAGE_MODEL] = machine.model;
        shell.texts[IDC_PACKAGE_HARDWARE] = machine.hardwareVersion;
        shell.texts[IDC_PACKAGE_SOFTWARE] = "2.00";
        shell.texts[IDC_COUNT] = "0";
        shell.baudIndex = 7;
        shell.windowCaption = kCaption;
        for (int c : {IDC_OPEN, IDC_BAUD, IDC_DETECT, IDC_UPGRADE}) shell.enabled[c] = true;
        image = Image(3 * 128 + 40);
    }

    std::vector<emu::UpdateReport> reports() {
        return mode == LinkMode::USB ? bridge.reports : serial.reports;
    }
    // The last completed update's image; empty when none completed.
    std::string received() {
        std::string last;
        for (const auto& r : reports())
            if (r.result == emu::UpdateResult::COMPLETED) last = r.image;
        return last;
    }
    std::string log() { return shell.texts[IDC_MESSAGE_LOG]; }
    bool linkEnded() { return !bridge.device().connected() && !serial.isOpen(); }
    // The idle state of a window with a package loaded.
    void expectIdle() {
        EXPECT_EQ(shell.texts[IDC_UPGRADE], kCaptionUpgrade);
        EXPECT_EQ(shell.texts[IDC_DETECT], kCaptionDetect);
        for (int c : {IDC_OPEN, IDC_BAUD, IDC_DETECT, IDC_UPGRADE})
            EXPECT_TRUE(shell.enabled[c]) << c;
        EXPECT_FALSE(shell.visible[IDC_PROGRESS]);
        EXPECT_FALSE(shell.visible[IDC_PERCENT]);
        EXPECT_TRUE(shell.clockRunning);
        EXPECT_FALSE(run.OperationActive);
        EXPECT_TRUE(linkEnded());
    }

    // The operator's stop (1029 or F8): the command again, inside a wait of
    // the running one. Notes when it came and how far the bridge's calls
    // had got, for the checks of what follows it.
    void stop() {
        stoppedAtUs = shell.nowUs();
        stopMadeAtUs = shell.inputMadeAtUs();
        ToggleUpgrade(link);
    }
    // The first bridge or serial line call begun after the stop was made
    // (it may be served later: behind a beep, or at the end of a transport
    // call) that reaches the machine or opens the link again (a read or a
    // clear of an ended link does neither); empty when there is none.
    std::string reachedSinceStop() {
        for (size_t i = 0; i < bridge.calls.size(); ++i)
            for (const char* call : {"connect", "mode", "write"})
                if (bridge.callTimesUs[i] > stopMadeAtUs && bridge.calls[i].rfind(call, 0) == 0)
                    return "bridge's " + bridge.calls[i];
        for (size_t i = 0; i < serial.calls.size(); ++i)
            for (const char* call : {"open", "send"})
                if (serial.callTimesUs[i] > stopMadeAtUs && serial.calls[i].rfind(call, 0) == 0)
                    return "line's " + serial.calls[i];
        return {};
    }

    LinkMode mode;
    FakeShell shell;
    // What the run says and asks, drawn into the window in memory.
    WindowSeat seat{shell};
    uint64_t stoppedAtUs = 0;
    uint64_t stopMadeAtUs = UINT64_MAX;
    BridgeConfig config = PROGRAM_BRIDGE_CONFIG;
    RunState run;
    std::string port = "COM3";
    std::atomic<bool> loaded{true};
    std::string image;
    EmulatedBridge bridge;
    EmulatedSerialLine serial;
    BridgeChannel usbChannel{bridge, config};
    LineChannel comChannel{serial, shell, run};
    Link link;
};

inline emu::MachineConfig Machine() {
    emu::MachineConfig m;
    m.model = "VQ-2000";
    m.hardwareVersion = "H1";
    m.softwareVersion = "1.00";
    m.baud = 115200;
    return m;
}

inline const char* ModeName(LinkMode mode) { return mode == LinkMode::USB ? "USB" : "COM"; }

// One row of a table of upgrades: its machine (the settings over Machine()),
// what it sets up before, the upgrade by button 1029, then its checks.
template <class Row, class Check>
void UpgradeRow(LinkMode mode, const Row& row, Check check) {
    SCOPED_TRACE(std::string(row.name) + " over " + ModeName(mode));
    emu::MachineConfig machine = Machine();
    row.machine(machine);
    Rig rig(mode, machine);
    row.before(rig);
    ToggleUpgrade(rig.link);
    check(rig);
}

// A test run in both link modes, named for the mode.
inline auto BothModes() { return ::testing::Values(LinkMode::USB, LinkMode::COM); }
inline std::string ModeParamName(const ::testing::TestParamInfo<LinkMode>& info) {
    return ModeName(info.param);
}

// A table of rows run in both link modes: the parameter, and its name.
using ModeAndRow = std::tuple<LinkMode, size_t>;
inline auto ModesAndRows(size_t rows) {
    return ::testing::Combine(::testing::Values(LinkMode::USB, LinkMode::COM),
                              ::testing::Range<size_t>(0, rows));
}
inline std::string ModeAndRowName(const ::testing::TestParamInfo<ModeAndRow>& info) {
    return std::string(ModeName(std::get<0>(info.param))) + "_" +
           std::to_string(std::get<1>(info.param));
}

}  // namespace mub::test

// The emulated bridge's statuses and waits, on a virtual clock.
#include <gtest/gtest.h>

#include "tests/emulator/virtual_bench.h"

namespace mub::emu {
namespace {

struct Record {
    int32_t fields[5] = {3690, 259, 1000, 1000, 0};
};

TEST(EmulatorBridge, ConnectStatusesByTable) {
    struct Case {
        const char* what;
        Settings settings;
        int32_t vendor, product, device;
        uint32_t status;
    } cases[] = {
        {"the machine", {}, 3690, 259, 1, BRIDGE_OK},
        {"another vendor id", {}, 3691, 259, 1, BRIDGE_NO_DEVICE},
        {"another product id", {}, 3690, 258, 1, BRIDGE_NO_DEVICE},
        {"another device number", {}, 3690, 259, 2, BRIDGE_NO_DEVICE},
        {"configured device number", {{"device_number", "2"}}, 3690, 259, 2, BRIDGE_OK},
        {"unplugged", {{"unplugged", "1"}}, 3690, 259, 1, BRIDGE_NO_DEVICE},
        {"device number taken", {{"device_in_use", "1"}}, 3690, 259, 1, BRIDGE_DEVICE_IN_USE},
    };
    for (const Case& c : cases) {
        const MachineConfig config = Configured(c.settings);
        VirtualClock clock;
        BridgeDevice device(config, clock);
        Record r;
        r.fields[0] = c.vendor;
        r.fields[1] = c.product;
        EXPECT_EQ(device.Connect(r.fields, c.device), c.status) << c.what;
    }
}

TEST(EmulatorBridge, OneHolderAtATimeAndReconnectingKeepsIt) {
    VirtualClock clock;
    BridgeDevice device(Configured({{"device_in_use", "2"}}), clock);
    Record mine, theirs;
    EXPECT_EQ(device.Connect(mine.fields, 1), BRIDGE_DEVICE_IN_USE);
    EXPECT_EQ(device.Connect(mine.fields, 1), BRIDGE_DEVICE_IN_USE);
    EXPECT_EQ(device.Connect(mine.fields, 1), BRIDGE_OK);
    // Connecting again on each polling pass, with no disconnect between.
    EXPECT_EQ(device.Connect(mine.fields, 1), BRIDGE_OK);
    EXPECT_EQ(device.Connect(theirs.fields, 1), BRIDGE_DEVICE_IN_USE);
    EXPECT_EQ(device.Disconnect(theirs.fields), BRIDGE_OK);  // harmless
    EXPECT_TRUE(device.connected());
    EXPECT_EQ(device.Disconnect(mine.fields), BRIDGE_OK);
    EXPECT_EQ(device.Disconnect(mine.fields), BRIDGE_OK);
    EXPECT_EQ(device.Connect(theirs.fields, 1), BRIDGE_OK);
}

TEST(EmulatorBridge, NothingWorksBeforeConnect) {
    VirtualClock clock;
    BridgeDevice device(Configured({}), clock);
    Record r;
    uint8_t mode[4] = {1, 5, 0, 1};
    uint8_t byte = 0x7F;
    int32_t count = 99;
    EXPECT_EQ(device.SetMode(r.fields, mode, 4), BRIDGE_NO_DEVICE);
    EXPECT_EQ(device.Write(r.fields, &byte, 1, &count), BRIDGE_NO_DEVICE);
    EXPECT_EQ(count, 0);
    count = 99;
    EXPECT_EQ(device.Read(r.fields, &byte, 1, &count), BRIDGE_NO_DEVICE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(device.Clear(r.fields), BRIDGE_NO_DEVICE);
    EXPECT_EQ(device.Disconnect(r.fields), BRIDGE_OK);
}

TEST(EmulatorBridge, ModeBytesSetTheLineSpeed) {
    VirtualClock clock;
    BridgeDevice device(Configured({}), clock);
    Record r;
    ASSERT_EQ(device.Connect(r.fields, 1), BRIDGE_OK);
    for (uint8_t index = 0; index < 8; ++index) {
        uint8_t mode[4] = {1, index, 0, 1};
        EXPECT_EQ(device.SetMode(r.fields, mode, 4), BRIDGE_OK);
        EXPECT_EQ(device.loader().baud(), BRIDGE_BAUD_RATES[index]);
    }
    EXPECT_EQ(BRIDGE_BAUD_RATES[4], 51200u);
    EXPECT_EQ(BRIDGE_BAUD_RATES[6], 102400u);
    struct Bad {
        uint8_t bytes[4];
        int32_t length;
    } bad[] = {{{1, 8, 0, 1}, 4}, {{0, 1, 0, 1}, 4}, {{1, 1, 1, 1}, 4}, {{1, 1, 0, 0}, 4}, {{1, 1, 0, 1}, 3}};
    for (Bad& b : bad) {
        EXPECT_EQ(device.SetMode(r.fields, b.bytes, b.length), BRIDGE_BAD_ARGUMENT);
        EXPECT_EQ(device.loader().baud(), 115200u);  // the last good one stays
    }
}

TEST(EmulatorBridge, ReadWaitsAtMostItsTimeOut) {
    VirtualClock clock;
    BridgeDevice device(Configured({{"baud", "9600"}}), clock);
    Record r;
    ASSERT_EQ(device.Connect(r.fields, 1), BRIDGE_OK);
    uint8_t buffer[8] = {0};
    int32_t count = -1;

    // Nothing to come: back after the time-out with nothing.
    r.fields[2] = 20;
    EXPECT_EQ(device.Read(r.fields, buffer, 1, &count), BRIDGE_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(clock.NowUs(), 20000u);

    // The tag: back as soon as its fourth byte is there, 5 byte times after
    // the probe started on the line.
    uint8_t probe = 0x7F;
    int32_t written = 0;
    ASSERT_EQ(device.Write(r.fields, &probe, 1, &written), BRIDGE_OK);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(clock.NowUs(), 20000u + 1042);  // the write lasts while the byte is on the line
    r.fields[2] = 80;
    EXPECT_EQ(device.Read(r.fields, buffer, 4, &count), BRIDGE_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "VQ7A");
    EXPECT_EQ(clock.NowUs(), 20000u + 5 * 1042);

    // Fewer bytes than asked for: all that came, after the time-out.
    ASSERT_EQ(device.Write(r.fields, &probe, 1, &written), BRIDGE_OK);
    r.fields[2] = 200;
    uint64_t before = clock.NowUs();
    EXPECT_EQ(device.Read(r.fields, buffer, 8, &count), BRIDGE_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(clock.NowUs(), before + 200000);
}

TEST(EmulatorBridge, WriteStopsAtItsTimeOut) {
    VirtualClock clock;
    BridgeDevice device(Configured({{"questions", ""}}), clock);
    Record r;
    ASSERT_EQ(device.Connect(r.fields, 1), BRIDGE_OK);
    uint8_t mode[4] = {1, 0, 0, 1};  // 4800: 2084 us a byte
    ASSERT_EQ(device.SetMode(r.fields, mode, 4), BRIDGE_OK);
    std::string frame = hosttest::BlockFrame("x", 0, 1);
    int32_t written = 0;
    r.fields[3] = 100;
    EXPECT_EQ(device.Write(r.fields, reinterpret_cast<const uint8_t*>(frame.data()), 133, &written),
              BRIDGE_WRITE_TIMEOUT);
    EXPECT_EQ(written, 100000 / 2084);
    // An empty write with no time at all succeeds.
    r.fields[3] = 0;
    EXPECT_EQ(device.Write(r.fields, nullptr, 0, &written), BRIDGE_OK);
    EXPECT_EQ(written, 0);
}

TEST(EmulatorBridge, ClearDropsWhatHasArrivedOnly) {
    VirtualClock clock;
    BridgeDevice device(Configured({{"baud", "4800"}}), clock);
    Record r;
    ASSERT_EQ(device.Connect(r.fields, 1), BRIDGE_OK);
    uint8_t probe = 0x7F;
    int32_t n = 0;
    device.Write(r.fields, &probe, 1, &n);
    clock.AdvanceUs(2 * 2084);  // "VQ" have arrived
    EXPECT_EQ(device.Clear(r.fields), BRIDGE_OK);
    uint8_t buffer[4] = {0};
    r.fields[2] = 80;
    device.Read(r.fields, buffer, 4, &n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size_t(n)), "7A");
}

TEST(EmulatorBridge, UnpluggingDropsTheConnectionUntilPluggedInAgain) {
    VirtualBench bench(Configured({{"unplug_at", "2"}, {"replug_after_ms", "300"}}));
    ASSERT_EQ(bench.wire.Connect(5), BRIDGE_OK);
    hosttest::Package package{"VQ-EMU", "1.0", "1.01", TestImage(384)};
    EXPECT_EQ(hosttest::SendImage(bench.wire, package).outcome, hosttest::Outcome::LINK_LOST);
    uint64_t unpluggedAt = bench.clock.NowUs();
    EXPECT_EQ(bench.wire.Send("\x7F"), BRIDGE_NO_DEVICE);
    EXPECT_EQ(bench.wire.Connect(5), BRIDGE_NO_DEVICE);
    bench.clock.SleepUntilUs(unpluggedAt + 299000);
    EXPECT_EQ(bench.wire.Connect(5), BRIDGE_NO_DEVICE);
    bench.clock.SleepUntilUs(unpluggedAt + 300000);
    EXPECT_EQ(bench.wire.Connect(5), BRIDGE_OK);
    // Plugged in again it is a fresh machine, and unplug_at does not fire twice.
    ASSERT_EQ(hosttest::ReadMachineIdentity(bench.wire, "VQ7A").outcome, hosttest::Outcome::DONE);
    EXPECT_EQ(hosttest::SendImage(bench.wire, package).outcome, hosttest::Outcome::DONE);
    ASSERT_EQ(bench.reports.size(), 2u);
    EXPECT_EQ(bench.reports[0].result, UpdateResult::UNPLUGGED);
    EXPECT_EQ(bench.reports[1].image, package.image);
}

}  // namespace
}  // namespace mub::emu

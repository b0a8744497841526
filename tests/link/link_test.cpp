// The link's framing and its two transports' receive rules, and the
// transfer's pure rules: versions, block frames, elapsed time, the count.
#include <gtest/gtest.h>

#include <deque>

#include "app/window_seat.h"
#include "base/serial_line.h"
#include "link/bridge_channel.h"
#include "link/line_channel.h"
#include "link/link.h"
#include "link/number_text.h"
#include "link/package_verdict.h"
#include "link/transfer.h"
#include "tests/support/fake_shell.h"

namespace mub {
namespace {

std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

TEST(Checksum16, SumsModulo65536) {
    EXPECT_EQ(Checksum16(""), 0);
    EXPECT_EQ(Checksum16("abc"), 0x0126);
    EXPECT_EQ(Checksum16(std::string(256, '\xFF')), 0xFF00);
    EXPECT_EQ(Checksum16(std::string(258, '\xFF')), 0x00FE);  // wraps past 65535
}

TEST(ParseReplyFrame, OnlyExactlyFramedPayloads) {
    const struct {
        const char* what;
        std::string frame;
        bool ok;
        std::string payload;
    } cases[] = {
        {"text", BuildReplyFrame("VQ-2000"), true, "VQ-2000"},
        {"empty payload is five bytes ending in 00 00", Bytes({1, 0xA5, 0, 0, 0}), true, ""},
        {"abc", Bytes({1, 0xA5, 3, 'a', 'b', 'c', 0x01, 0x26}), true, "abc"},
        {"length one short, checksum right", Bytes({1, 0xA5, 2, 'a', 'b', 'c', 0x01, 0x26}), false, ""},
        {"length one long, checksum right", Bytes({1, 0xA5, 4, 'a', 'b', 'c', 0x01, 0x26}), false, ""},
        {"checksum low byte wrong", Bytes({1, 0xA5, 3, 'a', 'b', 'c', 0x01, 0x27}), false, ""},
        {"checksum bytes swapped", Bytes({1, 0xA5, 3, 'a', 'b', 'c', 0x26, 0x01}), false, ""},
        {"second start byte wrong", Bytes({1, 0xA4, 0, 0, 0}), false, ""},
        {"first start byte wrong", Bytes({2, 0xA5, 0, 0, 0}), false, ""},
        {"two header bytes only", Bytes({1, 0xA5}), false, ""},
        {"nothing", "", false, ""},
        {"tail came short, zeros after", Bytes({1, 0xA5, 3, 'a', 'b', 0, 0, 0}), false, ""},
    };
    for (const auto& c : cases) {
        std::string payload = "untouched";
        EXPECT_EQ(ParseReplyFrame(c.frame, &payload), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(payload, c.payload) << c.what;
        }
    }
    // A payload of 256 bytes does not fit its length byte.
    std::string big(256, 'x');
    EXPECT_FALSE(ParseReplyFrame(BuildReplyFrame(big), &big));
}

// A bridge that answers each read from a queue of prepared results.
class ScriptedBridge : public Bridge {
public:
    struct Read {
        std::string bytes;
        int32_t count;
    };
    std::deque<Read> reads;
    std::vector<int32_t> readTimeouts, writeTimeouts, readLengths;
    const uint8_t* lastData = reinterpret_cast<const uint8_t*>(1);
    int32_t lastLength = -1;
    uint32_t writeStatus = 0;

    uint32_t connect(BridgeConfig&, int32_t) override { return 0; }
    uint32_t disconnect(BridgeConfig&) override { return 0; }
    uint32_t setMode(BridgeConfig&, BridgeMode&, int32_t) override { return 0; }
    uint32_t write(BridgeConfig& c, const uint8_t* data, int32_t length, int32_t*) override {
        writeTimeouts.push_back(c.writeTimeout);
        lastData = data;
        lastLength = length;
        return writeStatus;
    }
    uint32_t read(BridgeConfig& c, uint8_t* buffer, int32_t length, int32_t* count) override {
        readTimeouts.push_back(c.readTimeout);
        readLengths.push_back(length);
        for (int32_t i = 0; i < length; ++i) EXPECT_EQ(buffer[i], 0) << "buffer not zeroed";
        if (reads.empty()) {
            *count = 0;
            return 0;
        }
        Read r = reads.front();
        reads.pop_front();
        std::copy(r.bytes.begin(), r.bytes.begin() + std::min<size_t>(r.bytes.size(), length), buffer);
        *count = r.count;
        return 0;
    }
    uint32_t clear(BridgeConfig&) override { return 0; }
};

// A serial line whose received bytes the test puts into the buffer itself.
class NullLine : public SerialLine {
public:
    bool opened = true;
    int purges = 0;
    std::vector<std::string> sent;
    bool open(int32_t, int32_t, SerialLineListener&) override { return true; }
    void close() override {}
    bool send(const std::string& bytes) override {
        if (!opened || bytes.empty()) return false;
        sent.push_back(bytes);
        return true;
    }
    void purgeInput() override { ++purges; }
    bool isOpen() override { return opened; }
};

class LinkTest : public ::testing::Test {
protected:
    test::FakeShell shell;
    ScriptedBridge bridge;
    NullLine line;
    BridgeConfig config = PROGRAM_BRIDGE_CONFIG;
    RunState run;
    std::string port = "COM1";
    std::atomic<bool> loaded{false};
    std::string image;
    BridgeChannel usbChannel{bridge, config};
    LineChannel comChannel{line, shell, run};
    SerialLineListener& handlers = comChannel.handlers();
    WindowSeat seat{shell};
    Link usb{seat, shell, usbChannel, Reach::BRIDGE, run, port, "VQ7A", loaded, image};
    Link com{seat, shell, comChannel, Reach::SCAN_PORTS, run, port, "VQ7A", loaded, image};
};

TEST_F(LinkTest, UsbSendSetsTwentyMillisecondsAByteAndPassesNullWhenEmpty) {
    EXPECT_EQ(LinkSend(usb, "\x7F"), 0u);
    EXPECT_EQ(LinkSend(usb, std::string(133, 'x')), 0u);
    EXPECT_EQ(LinkSend(usb, ""), 0u);
    EXPECT_EQ(bridge.writeTimeouts, (std::vector<int32_t>{20, 2660, 0}));
    EXPECT_EQ(bridge.lastData, nullptr);
    EXPECT_EQ(bridge.lastLength, 0);
    bridge.writeStatus = LINK_NO_DEVICE;
    EXPECT_EQ(LinkSend(usb, "x"), LINK_NO_DEVICE);
}

TEST_F(LinkTest, UsbFrameReceive) {
    // A header of two bytes gives nothing, and nothing is read after it.
    bridge.reads = {{Bytes({1, 0xA5}), 2}};
    EXPECT_EQ(LinkReceive(usb, 0, false), "");
    EXPECT_EQ(bridge.readLengths, (std::vector<int32_t>{3}));
    EXPECT_EQ(bridge.readTimeouts, (std::vector<int32_t>{60}));
    // The tail is read in 20 ms a byte, and kept whole even when it came
    // short: its missing bytes stay zero and the frame fails its sum.
    bridge.readLengths.clear();
    bridge.readTimeouts.clear();
    bridge.reads = {{Bytes({1, 0xA5, 3}), 3}, {"ab", 2}};
    std::string frame = LinkReceive(usb, 0, false);
    EXPECT_EQ(frame, Bytes({1, 0xA5, 3, 'a', 'b', 0, 0, 0}));
    EXPECT_EQ(bridge.readLengths, (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(bridge.readTimeouts, (std::vector<int32_t>{60, 100}));
    std::string payload;
    EXPECT_FALSE(ParseReplyFrame(frame, &payload));
}

TEST_F(LinkTest, UsbFixedReceiveTakesTheCountAsSigned16Bits) {
    bridge.reads = {{"VQ7A", 4}, {"VQ", 0x10002}, {"VQ7A", -1}, {"VQ7A", 9}};
    EXPECT_EQ(LinkReceive(usb, 4, true), "VQ7A");
    EXPECT_EQ(LinkReceive(usb, 4, true), "VQ");
    EXPECT_EQ(LinkReceive(usb, 4, true), "");
    EXPECT_EQ(LinkReceive(usb, 4, true), "VQ7A");  // never more than asked
    EXPECT_EQ(bridge.readTimeouts, (std::vector<int32_t>{80, 80, 80, 80}));
}

TEST_F(LinkTest, ComSendEmptiesTheBufferAndReportsAHandlersErrorAtTheNextSend) {
    const uint8_t stale[] = {'x', 'y'};
    handlers.onLinkData(stale, 2);
    EXPECT_EQ(LinkSend(com, "\x7F"), 0u);
    EXPECT_EQ(comChannel.buffer().size(), 0u);
    EXPECT_EQ(line.purges, 1);
    EXPECT_EQ(LinkSend(com, ""), LINK_NO_DEVICE);  // the port writes nothing
    handlers.onLinkLineState(0, 0, 0x8, 0);
    EXPECT_EQ(LinkSend(com, "x"), 0x8u);
    EXPECT_EQ(LinkSend(com, "x"), 0x8u);  // and at every send after it
    handlers.onLinkError("串口句柄 错误ID：5");
    EXPECT_EQ(LinkSend(com, "x"), LINK_NO_DEVICE);
    line.opened = false;
    run.LinkStatus = 0;
    EXPECT_EQ(LinkSend(com, "x"), LINK_NO_DEVICE);
}

TEST_F(LinkTest, ComReceivePollsUntilQuietOrEnough) {
    auto feed = [&](const std::string& s) {
        handlers.onLinkData(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
    };
    // No answer: 21 polls of 1 ms, then nothing.
    uint64_t t0 = shell.nowUs();
    EXPECT_EQ(LinkReceive(com, 0, false), "");
    EXPECT_EQ(shell.nowUs() - t0, 21000u);

    // A fixed receive returns everything buffered, even beyond its count.
    shell.at(shell.nowUs() + 3000, [&] { feed("VQ7AVQ"); });
    EXPECT_EQ(LinkReceive(com, 4, true), "VQ7AVQ");

    // Bytes that keep trickling in keep the receive going: each poll that
    // finds new bytes starts the idle count again, and it ends 20 polls
    // after the last.
    t0 = shell.nowUs();
    for (int i = 1; i <= 10; ++i) shell.at(t0 + i * 15000, [&] { feed("z"); });
    EXPECT_EQ(LinkReceive(com, 0, false), std::string(10, 'z'));
    EXPECT_EQ(shell.nowUs() - t0, 150000u + 20000u);

    // A frame receive stops at once at a line break.
    shell.at(shell.nowUs() + 2000, [&] { feed("ok\r\n"); });
    t0 = shell.nowUs();
    EXPECT_EQ(LinkReceive(com, 0, false), "ok\r\n");
    EXPECT_EQ(shell.nowUs() - t0, 2000u);
}

// A network serial server's line, which may hold answers back 250 ms.
class HoldingLine : public NullLine {
public:
    int32_t answerHoldUs() const override { return 250000; }
};

TEST(HoldingLineReceive, WaitsOutTheHoldAndEndsAFrameByItsLength) {
    test::FakeShell shell;
    HoldingLine line;
    RunState run;
    LineChannel channel(line, shell, run);
    std::string port = "COM1", image;
    std::atomic<bool> loaded{false};
    WindowSeat seat{shell};
    Link link{seat, shell, channel, Reach::OWN_PORT, run, port, "VQ7A", loaded, image};
    auto feedAt = [&](uint64_t us, const std::string& s) {
        shell.at(us, [&channel, s] {
            channel.handlers().onLinkData(reinterpret_cast<const uint8_t*>(s.data()),
                                          static_cast<int32_t>(s.size()));
        });
    };

    // Nothing: the whole hold, then nothing.
    uint64_t t0 = shell.nowUs();
    EXPECT_EQ(LinkReceive(link, 4, true), "");
    EXPECT_EQ(shell.nowUs() - t0, 250000u);

    // A tag held 200 ms is the answer, not the next exchange's.
    t0 = shell.nowUs();
    feedAt(t0 + 200000, "VQ7A");
    EXPECT_EQ(LinkReceive(link, 4, true), "VQ7A");
    EXPECT_EQ(shell.nowUs() - t0, 200000u);

    // A frame whose tail the server held 150 ms after its head is whole,
    // and ends the receive as soon as its length byte says so.
    const std::string frame = BuildReplyFrame("VQ-2000");
    t0 = shell.nowUs();
    feedAt(t0 + 5000, frame.substr(0, 3));
    feedAt(t0 + 155000, frame.substr(3));
    EXPECT_EQ(LinkReceive(link, 0, false), frame);
    EXPECT_EQ(shell.nowUs() - t0, 155000u);
}

TEST(BlockFrame, LayoutSequenceComplementAndPadding) {
    std::string image(130, '\x11');
    image[0] = '\x22';
    std::string first = BuildBlockFrame(image, 0, 1);
    ASSERT_EQ(first.size(), BLOCK_FRAME_SIZE);
    EXPECT_EQ(first.substr(0, 4), Bytes({0x01, 1, 0xFE, 0x22}));
    uint16_t sum = Checksum16(first.substr(3, 128));
    EXPECT_EQ(static_cast<uint8_t>(first[131]), sum >> 8);
    EXPECT_EQ(static_cast<uint8_t>(first[132]), sum & 0xFF);
    // The last block: the image's two bytes, then erased flash.
    std::string last = BuildBlockFrame(image, 1, 0);
    EXPECT_EQ(last.substr(0, 5), Bytes({0x01, 0, 0xFF, 0x11, 0x11}));
    EXPECT_EQ(last.substr(5, 126), std::string(126, '\xFF'));
    EXPECT_EQ(Checksum16(last.substr(3, 128)), 0x22 + 126 * 0xFF);
}

TEST(Versions, NumbersFromTheStartAfterFullWidthForms) {
    const struct {
        const char* machine;
        const char* package;
        bool older;
    } cases[] = {
        {"1.0", "1.00", false},  // equal numbers are never older
        {"1.00", "1.0", false},
        {"2.1", "2.05", true},
        {"2.05", "2.1", false},
        {"V2", "1.0", false},  // no leading number: 0
        {"1.0", "V2", true},
        {"3", "2.999999", true},
        {"3", "2.99999999", false},  // within rounding
        {"２．１", "2.05", true},     // full-width digits and point
        {"2.1", "２．２", false},
        {"10.0", "9.9", true},
        {"1.2.3", "1.2", false},  // the number stops at the second point
        {"", "", false},
        {"-1", "0", false},
        {" 2", "1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsOlderVersion(c.machine, c.package), c.older) << c.machine << " vs " << c.package;
    EXPECT_EQ(VersionNumber("V2"), 0);
    EXPECT_DOUBLE_EQ(VersionNumber("２．０５abc"), 2.05);
}

TEST(Texts, ElapsedSecondsAndTheNextCount) {
    const struct {
        uint32_t ms;
        const char* text;
    } seconds[] = {{12345, "12.345"}, {12340, "12.34"}, {12000, "12"}, {0, "0"}, {5, "0.005"},
                   {4294967295u, "4294967.295"}};
    for (const auto& c : seconds) EXPECT_EQ(SecondsText(c.ms), c.text) << c.ms;
    const struct {
        const char* count;
        const char* next;
    } counts[] = {{"0", "1"}, {"41", "42"}, {"9999999999", "10000000000"}, {"abc", "1"}, {"", "1"},
                  {"7x", "8"}};
    for (const auto& c : counts) EXPECT_EQ(NextCountText(c.count), c.next) << c.count;
}

}  // namespace
}  // namespace mub

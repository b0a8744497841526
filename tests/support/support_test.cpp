// The shared fakes behave as the program's real window and transports do
// where the link's tests rely on it.
#include <gtest/gtest.h>

#include "tests/support/emulated_link.h"
#include "tests/support/fake_shell.h"

namespace mub::test {
namespace {

TEST(FakeShell, TimersTickOnlyInsideDelays) {
    FakeShell shell;
    shell.restartReplyTimer(1000);
    shell.delay(999000);
    EXPECT_FALSE(shell.replyTimedOut());
    shell.delay(1000);
    EXPECT_TRUE(shell.replyTimedOut());
    // A restart puts the next tick a full interval after it.
    shell.clearReplyTimedOut();
    shell.restartReplyTimer(2000);
    shell.delay(1999000);
    EXPECT_FALSE(shell.replyTimedOut());
    shell.delay(1000);
    EXPECT_TRUE(shell.replyTimedOut());
    EXPECT_EQ(shell.tickCount(), 3000u);

    shell.stopClock();
    int ticks = shell.clockTicks;
    shell.delay(5000000);
    EXPECT_EQ(shell.clockTicks, ticks);
    shell.startClock();
    shell.delay(10);
    EXPECT_EQ(shell.clockTicks, ticks + 1);
}

// An action scheduled for a time runs inside the wait that reaches it, and
// may wait itself (a second press inside the first one's wait).
TEST(FakeShell, ScheduledActionsRunInsideTheWaitThatReachesThem) {
    FakeShell shell;
    std::vector<std::string> order;
    shell.at(5000, [&] {
        order.push_back("outer");
        shell.delay(10000);
        order.push_back("outer done");
    });
    shell.at(12000, [&] { order.push_back("inner"); });
    shell.delay(4000);
    EXPECT_TRUE(order.empty());
    shell.delay(1000);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "outer done"}));
}

TEST(FakeShell, QuestionsTakeTheQueuedAnswersThenNo) {
    FakeShell shell;
    shell.answers = {MB_ANSWER_YES};
    EXPECT_EQ(shell.messageBox("q1", "t", MB_STYLE_QUESTION), MB_ANSWER_YES);
    EXPECT_EQ(shell.messageBox("q2", "t", MB_STYLE_QUESTION), MB_ANSWER_NO);
    EXPECT_EQ(shell.messageBox("e", "t", MB_STYLE_ERROR), MB_ANSWER_OK);
    EXPECT_EQ(shell.boxes, (std::vector<std::string>{"q1|t|52", "q2|t|52", "e|t|16"}));
}

emu::MachineConfig Machine() {
    emu::MachineConfig m;
    m.baud = 115200;
    return m;
}

TEST(EmulatedBridge, ProbeIsAnsweredWithTheTagOnTheShellsClock) {
    FakeShell shell;
    EmulatedBridge bridge(Machine(), shell);
    BridgeConfig config = PROGRAM_BRIDGE_CONFIG;
    ASSERT_EQ(bridge.connect(config, BRIDGE_DEVICE_NUMBER), 0u);
    BridgeMode mode = MakeBridgeMode(7);
    ASSERT_EQ(bridge.setMode(config, mode, 4), 0u);
    const uint8_t probe = 0x7F;
    int32_t written = 0;
    ASSERT_EQ(bridge.write(config, &probe, 1, &written), 0u);
    uint8_t tag[4] = {};
    int32_t count = 0;
    config.readTimeout = 80;
    bridge.read(config, tag, 4, &count);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tag), count), "VQ7A");
    EXPECT_GT(shell.nowUs(), 0u);
    EXPECT_EQ(bridge.calls, (std::vector<std::string>{"connect", "mode", "write 1", "read 4"}));
}

class Listener : public SerialLineListener {
public:
    std::string data, errors;
    uint32_t errorFlags = 0;
    void onLinkData(const uint8_t* bytes, int32_t count) override {
        data.append(reinterpret_cast<const char*>(bytes), count);
    }
    void onLinkEvent(int32_t) override {}
    void onLinkLineState(uint32_t, uint32_t, uint32_t flags, uint32_t) override {
        errorFlags |= flags;
    }
    void onLinkError(const std::string& text) override { errors += text; }
};

TEST(EmulatedSerialLine, DeliversOnlyWhileTheShellPumps) {
    FakeShell shell;
    EmulatedSerialLine line(shell);
    line.addMachine(3, Machine());
    Listener listener;
    ASSERT_TRUE(line.open(3, 115200, listener));
    ASSERT_TRUE(line.send("\x7F"));
    EXPECT_EQ(listener.data, "");
    for (int i = 0; i < 5 && listener.data.size() < 4; ++i) shell.delay(1000);
    EXPECT_EQ(listener.data, "VQ7A");
    EXPECT_FALSE(line.send(""));
    line.close();
    EXPECT_FALSE(line.send("\x7F"));
}

TEST(EmulatedSerialLine, PortsThatDoNotOpenAnswerAtAnotherRateOrReportErrors) {
    FakeShell shell;
    EmulatedSerialLine line(shell);
    line.addMachine(3, Machine());
    line.addFaultyPort(4, 0x8);
    Listener listener;
    EXPECT_FALSE(line.open(7, 115200, listener));
    EXPECT_NE(listener.errors, "");

    ASSERT_TRUE(line.open(3, 57600, listener));
    line.send("\x7F");
    shell.delay(20000);
    EXPECT_EQ(listener.data, "");
    line.close();

    ASSERT_TRUE(line.open(4, 115200, listener));
    EXPECT_EQ(listener.errorFlags, 0x8u);
    EXPECT_EQ(line.opens, (std::vector<int32_t>{7, 3, 4}));
}

}  // namespace
}  // namespace mub::test

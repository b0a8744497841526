// The console shell's wait for bytes, on real time: the receive buffer's
// append from another thread (as the tty line's reading thread makes it)
// wakes it; and a COM receive over a real pseudo-terminal ends at the line
// break while bytes go on coming.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "console/console_shell.h"
#include "link/line_channel.h"
#include "link/link.h"
#include "serial/serial_line_posix.h"
#include "tests/support/arrival_checks.h"
#include "tests/support/emulated_link.h"

namespace mub::tool {
namespace {

class ConsoleShellWait : public ::testing::Test {
protected:
    std::atomic<bool> stop{false};
    ConsoleShell shell{7, ConsoleAnswers{}, PackageIdentity{}, stop};
    ReceiveBuffer buffer;
    test::DelayUntilFn delayUntil = [this](int32_t us, const std::function<bool()>& ready) {
        return shell.delayUntil(us, ready);
    };
    test::ArriveFn arrive = [this] {
        const uint8_t byte = 'x';
        buffer.append(&byte, 1);
    };
    std::function<bool()> arrived = [this] { return buffer.size() > 0; };

    void SetUp() override { buffer.wakeOnAppend(&shell); }
    void TearDown() override { buffer.wakeOnAppend(nullptr); }
};

TEST_F(ConsoleShellWait, EndsWhenTheBufferGrowsNotAtItsEnd) {
    test::ExpectWaitEndsAtTheArrival(delayUntil, arrive, arrived);
}

TEST_F(ConsoleShellWait, AnAppendAsTheWaitBeginsIsNeverLost) {
    test::ExpectNoLostWake(delayUntil, arrive, arrived, [this] { buffer.clear(); });
}

TEST_F(ConsoleShellWait, LastsItsTimeWhenNothingComes) {
    test::ExpectWaitLastsItsTimeWhenNothingComes(delayUntil);
}

// A frame over COM ends at its line break, though the machine goes on
// talking 50 ms later: a receive that missed the line break would run until
// the line went quiet and take the chatter with it.
TEST(ConsoleShellComReceive, AFrameEndsAtItsLineBreakOverARealTty) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::atomic<bool> stop{false};
    ConsoleShell shell(7, ConsoleAnswers{}, PackageIdentity{}, stop);
    TtySerialLine line(name);
    RunState run;
    std::string port = "COM1";
    std::atomic<bool> loaded{false};
    std::string image;
    LineChannel channel(line, shell, run);
    Link link{shell, shell, channel, Reach::OWN_PORT, run, port, "VQ7A", loaded, image};
    ASSERT_TRUE(line.open(1, 115200, channel.handlers()));

    std::thread machine([master] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(write(master, "ok\r\n", 4), 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(write(master, "z", 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string frame = LinkReceive(link, 0, false);
    machine.join();
    line.close();
    close(master);
    close(slave);
    EXPECT_EQ(frame, "ok\r\n");
}

}  // namespace
}  // namespace mub::tool

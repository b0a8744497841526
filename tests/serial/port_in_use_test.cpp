// A COM port that another program holds. Windows opens a COM port for one
// user at a time, and a second open is denied (error 5); Wine lets both
// open, so the port's open goes through its calls, which a scripted port
// refuses as Windows would. Under Wine, against the real SerialPort and
// the link above it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/window_seat.h"
#include "base/resource_ids.h"
#include "link/line_channel.h"
#include "link/link_texts.h"
#include "link/run_control.h"
#include "serial/serial_line_win.h"
#include "serial/serial_port.h"
#include "tests/serial/scripted_port.h"
#include "tests/support/end_on_crash_win.h"
#include "tests/support/fake_shell.h"

namespace mub {
namespace {

COMMTIMEOUTS Timeouts() {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    return t;
}

ScriptedPort::Behaviour Opening(DWORD result) {
    ScriptedPort::Behaviour b;
    b.openResult = result;
    return b;
}

struct Heard : RunObserver {
    void onEnded(const RunOutcome& o) override { outcomes.push_back(o); }
    std::vector<RunOutcome> outcomes;
};

// The port that is there and held is a failure that names the denial; one
// that is not there is only absent, a step of the window's scan.
TEST(PortInUse, TheOpenSaysTheDenialAndTheLineKnowsItFromAnAbsentPort) {
    const struct {
        DWORD result;
        bool noSuchPort;
        const char* code;
    } cases[] = {{ERROR_ACCESS_DENIED, false, "错误ID：5"},
                 {ERROR_FILE_NOT_FOUND, true, "错误ID：2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ScriptedPort calls(Opening(c.result), Timeouts());
        SerialPort port(calls);
        SerialPortLine line(port);
        std::vector<std::string> texts;
        struct Listener : SerialLineListener {
            std::vector<std::string>* texts;
            void onLinkData(const uint8_t*, int32_t) override {}
            void onLinkEvent(int32_t) override {}
            void onLinkLineState(uint32_t, uint32_t, uint32_t, uint32_t) override {}
            void onLinkError(const std::string& text) override { texts->push_back(text); }
        } listener;
        listener.texts = &texts;
        EXPECT_FALSE(line.open(3, 115200, listener));
        EXPECT_FALSE(line.isOpen());
        EXPECT_EQ(line.noSuchPort(), c.noSuchPort);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(c.code), std::string::npos) << texts[0];
    }
}

// mubtool --port N on a port in use: the search of its one port gives up
// as a port error that names the denial, and no byte goes out.
TEST(PortInUse, ASearchOfThatPortAloneIsAPortErrorNamingTheDenial) {
    ScriptedPort calls(Opening(ERROR_ACCESS_DENIED), Timeouts());
    SerialPort port(calls);
    SerialPortLine line(port);
    test::FakeShell shell;
    RunState run;
    LineChannel channel(line, shell, run);
    std::string configured = "COM3", image(300, 'x');
    std::atomic<bool> loaded{true};
    WindowSeat seat{shell};
    Link link{seat, shell, channel, Reach::OWN_PORT, run, configured, "VQ7A", loaded, image};
    shell.texts[IDC_UPGRADE] = kCaptionUpgrade;
    shell.texts[IDC_DETECT] = kCaptionDetect;
    Heard heard;
    link.report.observer = &heard;
    ToggleUpgrade(link);
    ASSERT_EQ(heard.outcomes.size(), 1u);
    EXPECT_STREQ(ReasonName(heard.outcomes[0].reason), "port_error");
    EXPECT_NE(heard.outcomes[0].systemError.find("错误ID：5"), std::string::npos)
        << heard.outcomes[0].systemError;
    EXPECT_EQ(shell.texts[IDC_MESSAGE_LOG], kMsgScanTimedOut);
    EXPECT_FALSE(heard.outcomes[0].machineAnswered);
}

}  // namespace
}  // namespace mub

// TcpSerialLine against servers of the test's own on the loopback
// (tests/serial/loopback_server.h): a network serial server that answers,
// refuses, ends the connection, stalls, pours bytes out or fills the
// connection. The same program runs natively and under Wine.
#ifdef _WIN32
#include "tests/support/end_on_crash_win.h"
#endif

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "serial/tcp_line.h"
#include "tests/serial/kernel_tcp_timer.h"
#include "tests/serial/loopback_server.h"

namespace mub {
namespace {

using namespace test;
const std::string& kFill = FillStream();
const std::string& kTail = TailStream();

TEST(TcpSerialLine, BytesGoBothWaysWholeAndInOrder) {
    struct Case {
        const char* name;
        const char* listenOn;
        const char* host;
    };
    const Case cases[] = {
        {"IPv4 address", "127.0.0.1", "127.0.0.1"},
        {"IPv6 address", "::1", "::1"},
        {"name", "127.0.0.1", "localhost"},
    };
    // A one-byte probe first, then pieces of growing odd sizes up to some
    // larger than the sockets' buffers, which go out in parts.
    const std::string stream = TestStream(12 << 20, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.listenOn, Serve::ECHO);
        TcpSerialLine line(c.host, server.port());
        Recorder recorder;
        ASSERT_TRUE(line.open(0, 115200, recorder)) << ::testing::PrintToString(recorder.errors());
        EXPECT_TRUE(line.isOpen());
        EXPECT_TRUE(line.send(stream.substr(0, 1)));
        ASSERT_TRUE(recorder.waitForData(1));
        for (size_t at = 1, piece = 1; at < stream.size(); at += piece, piece = piece * 3 + 1)
            EXPECT_TRUE(line.send(stream.substr(at, piece)));
        EXPECT_TRUE(server.waitForReceived(stream.size()));
        EXPECT_TRUE(recorder.waitForData(stream.size()));
        CloseWithinPromptBound(line, recorder, c.name);
        EXPECT_TRUE(server.received() == stream) << server.received().size() << " bytes";
        EXPECT_TRUE(recorder.data() == stream) << recorder.data().size() << " bytes";
        EXPECT_EQ(recorder.errors(), std::vector<std::string>());
        EXPECT_EQ(recorder.late(), 0);
    }
}

TEST(TcpSerialLine, FailedOpenSaysWhyAndLeavesTheLineClosed) {
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
        std::string text;
    };
    // The resolver's own text for the name, as the system gives it.
    const std::string badName = "no-such-host.invalid";
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    ASSERT_TRUE(StartSockets());
    int resolved = getaddrinfo(badName.c_str(), "4001", &hints, &found);
    if (resolved == 0) freeaddrinfo(found);
    ASSERT_NE(resolved, 0) << "this system resolves " << badName;
    // A server whose queue is full and never taken from lets a connection
    // attempt go unanswered, as an address without a server does.
    auto full = TestServer::NeverAccepting("127.0.0.1", 0);
    TcpSerialLine filler("127.0.0.1", full->port());
    Recorder fillerRecorder;
    ASSERT_TRUE(filler.open(0, 0, fillerRecorder));

    const uint16_t free4 = FreePort();
    const uint16_t free6 = TestServer::NeverAccepting("::1", 1)->port();
    const std::string fullAt = "127.0.0.1:" + std::to_string(full->port());
    const Case cases[] = {
        {"refused", "127.0.0.1", free4, SystemText("127.0.0.1:" + std::to_string(free4), kRefused)},
        {"refused over IPv6", "::1", free6, SystemText("[::1]:" + std::to_string(free6), kRefused)},
        {"name not resolved", badName, 4001, ResolverText(badName + ":4001", resolved)},
        {"no answer", "127.0.0.1", full->port(), SystemText(fullAt, kTimedOut)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpSerialLine line(c.host, c.port);
        Recorder recorder;
        bool opened = true;
        double seconds = 0;
        {
            test::Watchdog watchdog(std::string("open ") + c.name, kHangMs);
            seconds = SecondsOf([&] { opened = line.open(0, 115200, recorder); });
        }
        EXPECT_FALSE(opened);
        EXPECT_FALSE(line.isOpen());
        EXPECT_EQ(recorder.errors(), std::vector<std::string>{c.text});
        // The unanswered connect gives up after a few seconds, not never.
        EXPECT_LT(seconds, kDeadlineMs / 1000.0);
        EXPECT_FALSE(line.send("x"));
        line.close();
        EXPECT_EQ(recorder.data(), "");
    }
    filler.close();
}

TEST(TcpSerialLine, ServerEndingTheConnectionIsReportedOnce) {
    struct Case {
        const char* name;
        // Bytes sent beyond the ten the server reads: a socket closed with
        // input unread resets the connection instead of ending it in order.
        const char* unread;
        std::function<std::string(const std::string& where)> text;
    };
    const Case cases[] = {
        {"closed", "",
         [](const std::string& where) { return where + ": connection closed by the server"; }},
        {"reset", "!",
         [](const std::string& where) {
             return UnderWine() ? where + ": connection closed by the server"
                                : SystemText(where, kReset);
         }},
    };
    const std::string sent = TestStream(kReadBeforeEnd, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server("127.0.0.1", Serve::GREET_CLOSE);
        TcpSerialLine line("127.0.0.1", server.port());
        Recorder recorder;
        ASSERT_TRUE(line.open(0, 115200, recorder));
        ASSERT_TRUE(recorder.waitForData(sizeof kGreeting - 1));
        EXPECT_TRUE(line.send(sent + c.unread));
        ASSERT_TRUE(recorder.waitForError());
        // The line stays open until its owner closes it, as a tty's does
        // when its adapter goes; sending on it is useless now.
        EXPECT_TRUE(line.isOpen());
        EXPECT_FALSE(line.send("more"));
        CloseWithinPromptBound(line, recorder, c.name);
        EXPECT_EQ(recorder.errors(),
                  std::vector<std::string>{c.text("127.0.0.1:" + std::to_string(server.port()))});
        EXPECT_EQ(recorder.data(), kGreeting);
        EXPECT_TRUE(server.received() == sent);
        EXPECT_EQ(recorder.late(), 0);
    }
}

TEST(TcpSerialLine, CloseReturnsPromptlyWhateverTheServerDoes) {
    struct Case {
        const char* name;
        Serve serve;
        // What the line sends once it is open; a stalled server's buffers
        // take the small string, and the large one only in part, which
        // fails the send.
        size_t send;
        bool sent;
    };
    const Case cases[] = {
        {"idle answering server, reader waiting", Serve::ECHO, 0, false},
        {"stalled server, reader waiting", Serve::STALL, 1000, true},
        {"stalled server, its buffers full", Serve::STALL, 64 << 20, false},
        {"bytes pouring in, reader busy", Serve::FLOOD, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server("127.0.0.1", c.serve);
        TcpSerialLine line("127.0.0.1", server.port());
        Recorder recorder;
        ASSERT_TRUE(line.open(0, 115200, recorder));
        if (c.send > 0) {
            test::Watchdog watchdog(std::string("send ") + c.name, kHangMs);
            EXPECT_EQ(line.send(TestStream(c.send, 5)), c.sent);
        }
        if (c.serve == Serve::FLOOD) {
            EXPECT_TRUE(recorder.waitForData(1 << 20));
        }
        CloseWithinPromptBound(line, recorder, c.name);
        if (c.serve != Serve::FLOOD) {
            EXPECT_EQ(recorder.data(), "");
        }
        EXPECT_EQ(recorder.errors(), std::vector<std::string>());
        EXPECT_EQ(recorder.late(), 0);
    }
}

// A block frame's length with the bytes a telnet-minded server or a text
// mode would touch: 0xFF alone, doubled and as a command's start, NUL, CR
// and LF.
std::string FrameOfAwkwardBytes() {
    std::string frame = "\x01\x05\xfa";
    const std::string awkward("\xff\xff\xff\xfb\x01\x00\r\n\xff\x00\xff\r", 12);
    while (frame.size() < 132) frame += awkward;
    frame.resize(132);
    return frame + "\xff";
}

TEST(TcpSerialLine, SendGoesOutWholeOrFails) {
    struct Case {
        const char* name;
        Serve serve;
        std::string bytes;
        // Whether the send is true, and then the server takes in the bytes
        // whole and, echoing, hands them back whole.
        bool sent;
    };
    const Case cases[] = {
        {"a frame of awkward bytes to an answering server", Serve::ECHO, FrameOfAwkwardBytes(),
         true},
        // The connection's queues take a part and then nothing: what went
        // out is not the whole, and the send says so.
        {"more than a server that never reads takes", Serve::STALL, TestStream(64 << 20, 9),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server("127.0.0.1", c.serve);
        TcpSerialLine line("127.0.0.1", server.port());
        Recorder recorder;
        ASSERT_TRUE(line.open(0, 115200, recorder));
        {
            test::Watchdog watchdog(std::string("send ") + c.name, kHangMs);
            EXPECT_EQ(line.send(c.bytes), c.sent);
        }
        if (c.sent) {
            EXPECT_TRUE(server.waitForReceived(c.bytes.size()));
            EXPECT_TRUE(recorder.waitForData(c.bytes.size()));
        }
        CloseWithinPromptBound(line, recorder, c.name);
        if (c.sent) {
            EXPECT_TRUE(server.received() == c.bytes) << server.received().size() << " bytes";
            EXPECT_TRUE(recorder.data() == c.bytes) << recorder.data().size() << " bytes";
        }
        EXPECT_EQ(recorder.errors(), std::vector<std::string>());
        EXPECT_EQ(recorder.late(), 0);
    }
}

// The server pours kFill out while the listener keeps the line's thread on
// its first bytes, so that the rest waits in the connection until its
// queues take no more; then the line is purged. Every byte of kFill that
// was in the connection then is dropped, every byte sent later comes whole
// and in order: the rest of kFill, and kTail, which the server sends once
// the purge has returned.
TEST(TcpSerialLine, PurgeDropsWhatHadComeAndNothingAfter) {
    struct Case {
        const char* name;
        // The listener purges, from its hand-over of the first bytes; or
        // the line's owner does, while that hand-over is under way.
        bool byListener;
    };
    const Case cases[] = {
        {"purged by the listener during a hand-over", true},
        {"purged by the line's owner while a hand-over waits", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server("127.0.0.1", Serve::FILL);
        TcpSerialLine line("127.0.0.1", server.port());
        Recorder recorder;
        std::promise<void> purging, handingOver;
        std::shared_future<void> purgeStarted = purging.get_future().share();
        std::future<void> handOverStarted = handingOver.get_future();
        recorder.holdFirstHandOver([&] {
            if (c.byListener) {
                EXPECT_TRUE(server.waitForFull());
                line.purgeInput();
                return;
            }
            handingOver.set_value();
            // Time for a purge that does not wait for the hand-over to
            // return before it ends.
            purgeStarted.wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        ASSERT_TRUE(line.open(0, 115200, recorder));
        ASSERT_TRUE(server.waitForFull());
        if (!c.byListener) {
            test::Watchdog watchdog(std::string("purge ") + c.name, kHangMs);
            // The reading thread is inside its first hand-over: on a busy
            // machine it may come to its first read after the server's
            // queues are full.
            handOverStarted.wait();
            purging.set_value();
            line.purgeInput();
            // A listener that empties its buffer now holds nothing from
            // before the purge.
            EXPECT_FALSE(recorder.data().empty()) << "the hand-over ended after the purge";
        }
        server.sendTail();
        EXPECT_TRUE(recorder.waitForTail(kTail));
        CloseWithinPromptBound(line, recorder, c.name);
        EXPECT_EQ(recorder.errors(), std::vector<std::string>());
        EXPECT_EQ(recorder.late(), 0);

        // What came is kFill with one stretch left out, then kTail: the
        // bytes handed over before the purge (the held first ones), those
        // after it.
        const std::string data = recorder.data();
        ASSERT_GE(data.size(), kTail.size());
        const std::string fill = data.substr(0, data.size() - kTail.size());
        ASSERT_LE(fill.size(), kFill.size());
        const size_t dropped = kFill.size() - fill.size();
        size_t before = 0;
        while (before < fill.size() && fill[before] == kFill[before]) ++before;
        EXPECT_GT(before, 0u) << "the held first bytes";
        EXPECT_GT(dropped, 0u) << "nothing dropped";
        EXPECT_TRUE(kFill.compare(before + dropped, std::string::npos, fill, before,
                                  std::string::npos) == 0)
            << "after " << before << " bytes and a gap of " << dropped
            << ", the rest is not kFill's end";
    }
}

// A server that loses its power says nothing: the line's connection must
// find it out within seconds, not within the systems' default two hours.
// The kernel shows the keepalive timer that a quiet connection runs, and
// when it fires.
TEST(TcpSerialLine, QuietConnectionIsProbedWithinSeconds) {
    TestServer server("127.0.0.1", Serve::STALL);
    TcpSerialLine line("127.0.0.1", server.port());
    Recorder recorder;
    ASSERT_TRUE(line.open(0, 115200, recorder));
    int kind = -1;
    long hundredths = -1;
    const bool found = test::KernelTcpTimer(server.port(), &kind, &hundredths);
#ifdef _WIN32
    if (!found && !UnderWine()) GTEST_SKIP() << "Windows shows no table of connections";
#endif
    ASSERT_TRUE(found);
    EXPECT_EQ(kind, 2) << "no keepalive timer";
    EXPECT_LE(hundredths, 500) << "the first probe after more than 5 s of quiet";
    CloseWithinPromptBound(line, recorder, "quiet connection");
    EXPECT_EQ(recorder.errors(), std::vector<std::string>());
}

TEST(TcpSerialLine, ClosedLineSendsNothingAndOpensAgain) {
    TestServer server("127.0.0.1", Serve::ECHO);
    TcpSerialLine line("127.0.0.1", server.port());
    Recorder first;
    // Closing or purging a line that never opened does nothing.
    line.close();
    line.purgeInput();
    EXPECT_FALSE(line.isOpen());
    EXPECT_FALSE(line.send("x"));
    ASSERT_TRUE(line.open(0, 115200, first));
    EXPECT_FALSE(line.send(""));
    EXPECT_TRUE(line.send("one"));
    ASSERT_TRUE(first.waitForData(3));
    // A purge with nothing received drops nothing; the line goes on.
    line.purgeInput();
    EXPECT_TRUE(line.send("two"));
    ASSERT_TRUE(first.waitForData(6));
    CloseWithinPromptBound(line, first, "first open");
    // The server sees the connection end, and a second close does nothing.
    EXPECT_TRUE(server.waitForEnded(1));
    line.close();
    EXPECT_FALSE(line.send("x"));

    // An open connects anew, and an open of an open line starts over.
    Recorder second;
    ASSERT_TRUE(line.open(0, 115200, second));
    ASSERT_TRUE(line.open(0, 115200, second));
    EXPECT_TRUE(server.waitForEnded(2));
    EXPECT_TRUE(line.send("three"));
    ASSERT_TRUE(second.waitForData(5));
    CloseWithinPromptBound(line, second, "second open");

    // A line that goes out of scope open closes its connection.
    Recorder third;
    {
        TcpSerialLine scoped("127.0.0.1", server.port());
        ASSERT_TRUE(scoped.open(0, 115200, third));
    }
    EXPECT_TRUE(server.waitForEnded(4));

    EXPECT_EQ(first.data(), "onetwo");
    EXPECT_EQ(second.data(), "three");
    EXPECT_EQ(server.received(), "onetwothree");
    for (Recorder* r : {&first, &second, &third}) {
        EXPECT_EQ(r->errors(), std::vector<std::string>());
        EXPECT_EQ(r->late(), 0);
    }
}

}  // namespace
}  // namespace mub

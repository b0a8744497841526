// TcpSerialLine against servers of the test's own on the loopback: real
// sockets, one listening socket a case, and a server thread that plays a
// network serial server that answers, refuses, ends the connection, stalls,
// pours bytes out or fills the connection. The same program runs natively
// and under Wine.
//
// Nothing here depends on timing: the long deadlines only bound a failing
// case, and "promptly" is a bound of seconds against a wait without end.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/system_win.h"
#include "tests/support/end_on_crash_win.h"
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/tcp_line.h"
#include "tests/serial/kernel_tcp_timer.h"
#include "tests/serial/watchdog.h"

namespace mub {
namespace {

constexpr int kDeadlineMs = 10000;
// A call still running after this long has hung.
constexpr int kHangMs = 20000;
// What "returns promptly" allows: far above a wake-up, far below a wait
// that never ends.
constexpr double kPromptSeconds = 2.0;

#ifdef _WIN32
using Socket = SOCKET;
const int kRefused = WSAECONNREFUSED;
const int kReset = WSAECONNRESET;
const int kTimedOut = WSAETIMEDOUT;
const int kSendFlags = 0;
void CloseSocket(Socket s) { closesocket(s); }
bool SetNonBlocking(Socket s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
std::string SystemText(const std::string& what, int code) { return SystemErrorText(what, code); }
std::string ResolverText(const std::string& what, int code) { return SystemText(what, code); }
// Wine's select takes a reset connection's error for itself, and the recv
// after it sees an orderly end; Windows' recv reports the reset.
bool UnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}
bool StartSockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
#else
using Socket = int;
constexpr Socket INVALID_SOCKET = -1;
const int kRefused = ECONNREFUSED;
const int kReset = ECONNRESET;
const int kTimedOut = ETIMEDOUT;
// The client's close must fail the server's send, not end the test program.
const int kSendFlags = MSG_NOSIGNAL;
void CloseSocket(Socket s) { ::close(s); }
bool SetNonBlocking(Socket s) { return fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) == 0; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
std::string SystemText(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}
std::string ResolverText(const std::string& what, int code) {
    return what + ": " + gai_strerror(code);
}
bool UnderWine() { return false; }
bool StartSockets() { return true; }
#endif

double SecondsOf(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A stream no two positions of which are likely to repeat, so that a byte
// lost, doubled or out of order shows.
std::string TestStream(size_t count, uint32_t seed) {
    std::string out(count, '\0');
    uint32_t x = seed;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return out;
}

// What the listener of one open heard, and whether it heard anything after
// close returned.
class Recorder : public SerialLineListener {
public:
    // Called on the line's thread in the first onLinkData, before its bytes
    // are taken: a listener that keeps the line's thread busy.
    void holdFirstHandOver(std::function<void()> hold) { hold_ = std::move(hold); }

    void onLinkData(const uint8_t* bytes, int32_t count) override {
        if (hold_) {
            auto hold = std::move(hold_);
            hold_ = nullptr;
            hold();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        data_.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
        late_ += closed_;
        changed_.notify_all();
    }
    void onLinkEvent(int32_t) override { countStray(); }
    void onLinkLineState(uint32_t, uint32_t, uint32_t, uint32_t) override { countStray(); }
    void onLinkError(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(text);
        late_ += closed_;
        changed_.notify_all();
    }

    bool waitForData(size_t count) {
        return waitFor([&] { return data_.size() >= count; });
    }
    bool waitForError() {
        return waitFor([&] { return !errors_.empty(); });
    }
    bool waitForTail(const std::string& tail) {
        return waitFor([&] {
            return data_.size() >= tail.size() &&
                   data_.compare(data_.size() - tail.size(), tail.size(), tail) == 0;
        });
    }
    void markClosed() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    std::string data() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    // Calls of onLinkEvent or onLinkLineState, which a socket has no cause
    // for, and calls of any kind once close had returned.
    int late() {
        std::lock_guard<std::mutex> lock(mutex_);
        return late_;
    }

private:
    void countStray() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++late_;
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), done);
    }

    std::function<void()> hold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string data_;
    std::vector<std::string> errors_;
    bool closed_ = false;
    int late_ = 0;
};

// Closes the line and checks that it came back in time.
void CloseWithinPromptBound(TcpSerialLine& line, Recorder& recorder, const std::string& what) {
    test::Watchdog watchdog("close " + what, kHangMs);
    double seconds = SecondsOf([&] { line.close(); });
    recorder.markClosed();
    EXPECT_LT(seconds, kPromptSeconds) << what;
    EXPECT_FALSE(line.isOpen());
}

// How the test's server treats each connection it accepts.
enum class Serve {
    ECHO,         // sends back whatever comes
    GREET_CLOSE,  // sends "ready", reads 10 bytes, ends the connection
    STALL,        // never reads, never writes
    FLOOD,        // writes without pause until the connection goes
    FILL,         // writes kFill, as fast as the connection takes it, then
                  // kTail once told to
};

constexpr char kGreeting[] = "ready";
constexpr size_t kReadBeforeEnd = 10;
// Far more than the queues of a connection whose client does not read hold.
const std::string kFill = TestStream(32 << 20, 11);
const std::string kTail = TestStream(1000, 13);

// A listening socket on a loopback address and one thread that serves the
// connections it accepts, one after the other. Nothing here blocks for
// longer than a short wait, so that the destructor can end the thread at
// any moment.
class TestServer {
public:
    TestServer(const char* address, Serve serve, int backlog = 4) : serve_(serve) {
        EXPECT_TRUE(StartSockets());
        addrinfo hints = {};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(address, "0", &hints, &found) != 0) {
            ADD_FAILURE() << "no address " << address;
            return;
        }
        listening_ = ::socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
        bool ok = listening_ != INVALID_SOCKET &&
                  ::bind(listening_, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
                  ::listen(listening_, backlog) == 0;
        freeaddrinfo(found);
        sockaddr_storage bound = {};
        socklen_t size = sizeof bound;
        ok = ok && getsockname(listening_, reinterpret_cast<sockaddr*>(&bound), &size) == 0;
        if (!ok) {
            ADD_FAILURE() << "cannot listen on " << address;
            return;
        }
        port_ = ntohs(bound.ss_family == AF_INET6
                          ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TestServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listening_ != INVALID_SOCKET) CloseSocket(listening_);
    }

    // The listening socket alone, without its thread: a server whose queue
    // of connections nobody takes from.
    static std::unique_ptr<TestServer> NeverAccepting(const char* address, int backlog) {
        auto server = std::make_unique<TestServer>(address, Serve::STALL, backlog);
        server->stop_ = true;
        if (server->thread_.joinable()) server->thread_.join();
        return server;
    }

    uint16_t port() const { return port_; }
    // What the clients have sent, once the server has taken it in.
    bool waitForReceived(size_t count) {
        return waitFor([&] { return received_.size() >= count; });
    }
    // Once the server has seen the client end as many connections.
    bool waitForEnded(int count) {
        return waitFor([&] { return ended_ >= count; });
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Serve::FILL: once the connection's queues have taken no more.
    bool waitForFull() {
        return waitFor([&] { return full_; });
    }
    void sendTail() { sendTail_ = true; }

private:
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), done);
    }

    // Whether s becomes readable (or writable) within a short wait.
    static bool Ready(Socket s, bool forWrite) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval wait = {0, 20000};
        return select(static_cast<int>(s) + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr,
                      nullptr, &wait) > 0;
    }

    void run() {
        while (!stop_) {
            if (!Ready(listening_, false)) continue;
            Socket s = ::accept(listening_, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            serve(s);
            CloseSocket(s);
        }
    }

    void serve(Socket s) {
        switch (serve_) {
        case Serve::ECHO:
            for (;;) {
                int n = receive(s, SIZE_MAX);
                if (n <= 0 || !sendAll(s, lastReceived_.data(), n)) break;
            }
            break;
        case Serve::GREET_CLOSE: {
            sendAll(s, kGreeting, sizeof kGreeting - 1);
            size_t taken = 0;
            for (int n = 0; taken < kReadBeforeEnd && (n = receive(s, kReadBeforeEnd - taken)) > 0;)
                taken += static_cast<size_t>(n);
            break;
        }
        case Serve::STALL:
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            break;
        case Serve::FLOOD: {
            std::string chunk = TestStream(4096, 7);
            while (sendAll(s, chunk.data(), static_cast<int>(chunk.size()))) {
            }
            break;
        }
        case Serve::FILL:
            fill(s);
            break;
        }
    }

    void fill(Socket s) {
        if (!SetNonBlocking(s)) {
            ADD_FAILURE() << "cannot make the server's socket non-blocking";
            return;
        }
        for (size_t sent = 0; sent < kFill.size();) {
            if (stop_) return;
            size_t left = kFill.size() - sent;
            int n = static_cast<int>(::send(s, kFill.data() + sent,
                                            static_cast<int>(left < 65536 ? left : 65536),
                                            kSendFlags));
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (!WouldBlock()) return;
            if (!full_) markFull();
            Ready(s, true);
        }
        while (!stop_ && !sendTail_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sendAll(s, kTail.data(), static_cast<int>(kTail.size()));
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    void markFull() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            full_ = true;
        }
        changed_.notify_all();
    }

    // Takes in up to limit bytes of what comes next (into lastReceived_ and
    // the record); their count, 0 once the client has ended the connection
    // (counted), -1 when it broke or the server is told to stop.
    int receive(Socket s, size_t limit) {
        while (!stop_ && !Ready(s, false)) {
        }
        if (stop_) return -1;
        size_t room = limit < lastReceived_.size() ? limit : lastReceived_.size();
        int n = static_cast<int>(::recv(s, &lastReceived_[0], static_cast<int>(room), 0));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (n > 0) received_.append(lastReceived_.data(), static_cast<size_t>(n));
            ended_ += n == 0;
        }
        changed_.notify_all();
        return n;
    }

    bool sendAll(Socket s, const char* bytes, int count) {
        for (int sent = 0; sent < count;) {
            if (stop_) return false;
            if (!Ready(s, true)) continue;
            int n = static_cast<int>(::send(s, bytes + sent, count - sent, kSendFlags));
            if (n < 0 && WouldBlock()) continue;
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    Serve serve_;
    Socket listening_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::string lastReceived_ = std::string(4096, '\0');
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    int ended_ = 0;
    bool full_ = false;
    std::atomic<bool> sendTail_{false};
    std::thread thread_;
};

// A port of the loopback on which nothing listens: one the system gave a
// listening socket a moment ago.
uint16_t FreePort() {
    auto server = TestServer::NeverAccepting("127.0.0.1", 1);
    return server->port();
}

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

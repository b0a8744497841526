// A network serial server of a test's own on the loopback, for the tests
// of the network lines (tcp_line_test, rfc2217_line_test): real sockets,
// one listening socket a case, and a server thread that answers, refuses,
// ends the connection, stalls, pours bytes out, fills the connection, or
// runs a script of the test's. The same code runs natively and under Wine.
//
// Nothing here depends on timing: the long deadlines only bound a failing
// case, and "promptly" is a bound of seconds against a wait without end.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/system_win.h"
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_line.h"
#include "tests/serial/watchdog.h"

namespace mub::test {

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
inline void CloseSocket(Socket s) { closesocket(s); }
inline bool SetNonBlocking(Socket s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
inline bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
inline std::string SystemText(const std::string& what, int code) { return SystemErrorText(what, code); }
inline std::string ResolverText(const std::string& what, int code) { return SystemText(what, code); }
// Wine's select takes a reset connection's error for itself, and the recv
// after it sees an orderly end; Windows' recv reports the reset.
inline bool UnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}
inline bool StartSockets() {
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
inline void CloseSocket(Socket s) { ::close(s); }
inline bool SetNonBlocking(Socket s) { return fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) == 0; }
inline bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
inline std::string SystemText(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}
inline std::string ResolverText(const std::string& what, int code) {
    return what + ": " + gai_strerror(code);
}
inline bool UnderWine() { return false; }
inline bool StartSockets() { return true; }
#endif

inline double SecondsOf(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A stream no two positions of which are likely to repeat, so that a byte
// lost, doubled or out of order shows.
inline std::string TestStream(size_t count, uint32_t seed) {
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
    // A line state, with how many data bytes had come before it.
    struct LineState {
        size_t after;
        uint32_t inputQueue, errors;
        bool operator==(const LineState& o) const {
            return after == o.after && inputQueue == o.inputQueue && errors == o.errors;
        }
    };
    // For a line that tells its server's line states: they are recorded,
    // not counted as stray.
    void expectLineStates() { statesExpected_ = true; }
    void onLinkLineState(uint32_t, uint32_t inputQueue, uint32_t errors, uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        late_ += closed_ || !statesExpected_;
        states_.push_back({data_.size(), inputQueue, errors});
        changed_.notify_all();
    }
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
    bool waitForStates(size_t count) {
        return waitFor([&] { return states_.size() >= count; });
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
    std::vector<LineState> states() {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    // Calls of onLinkEvent, which a socket has no cause for, of
    // onLinkLineState unless expected, and calls of any kind once close had
    // returned.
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
    std::vector<LineState> states_;
    bool statesExpected_ = false;
    bool closed_ = false;
    int late_ = 0;
};

// Closes the line and checks that it came back in time.
inline void CloseWithinPromptBound(SerialLine& line, Recorder& recorder, const std::string& what) {
    Watchdog watchdog("close " + what, kHangMs);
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
    FILL,         // writes FillStream(), as fast as the connection takes it,
                  // then TailStream() once told to
    SCRIPT,       // runs the test's script on it
};

constexpr char kGreeting[] = "ready";
constexpr size_t kReadBeforeEnd = 10;
// Far more than the queues of a connection whose client does not read hold.
inline const std::string& FillStream() {
    static const std::string fill = TestStream(32 << 20, 11);
    return fill;
}
inline const std::string& TailStream() {
    static const std::string tail = TestStream(1000, 13);
    return tail;
}

// A listening socket on a loopback address and one thread that serves the
// connections it accepts, one after the other. Nothing here blocks for
// longer than a short wait, so that the destructor can end the thread at
// any moment.
class TestServer {
public:
    // What a scripted server does with a connection, on the server's
    // thread; the server's helpers (receiveUntil, sendAll) serve it.
    using Script = std::function<void(TestServer& server, Socket s)>;

    TestServer(const char* address, Script script) : TestServer(address, Serve::SCRIPT) {
        script_ = std::move(script);
        start();
    }
    TestServer(const char* address, Serve serve, int backlog = 4) : serve_(serve) {
        listen(address, backlog);
        if (serve_ != Serve::SCRIPT) start();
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

    // For a script: takes in up to limit bytes of what comes next (into the
    // record of what the clients sent); their count, 0 once the client has
    // ended the connection (counted), -1 when it broke or the server is
    // told to stop.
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
    // For a script: takes in what comes until what the client has sent on
    // this connection holds what; false when the client ends or breaks the
    // connection first.
    bool receiveUntil(Socket s, const std::string& what) {
        const size_t from = connectionStart_;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (received_.find(what, from) != std::string::npos) return true;
            }
            if (receive(s, SIZE_MAX) <= 0) return false;
        }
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
    bool sendAll(Socket s, const std::string& bytes) {
        return sendAll(s, bytes.data(), static_cast<int>(bytes.size()));
    }
    bool stopping() const { return stop_; }

private:
    void listen(const char* address, int backlog) {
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
    }
    void start() {
        if (listening_ != INVALID_SOCKET) thread_ = std::thread([this] { run(); });
    }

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
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connectionStart_ = received_.size();
            }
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
        case Serve::SCRIPT:
            script_(*this, s);
            break;
        }
    }

    void fill(Socket s) {
        const std::string& kFill = FillStream();
        const std::string& kTail = TailStream();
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

    Serve serve_;
    Script script_;
    size_t connectionStart_ = 0;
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
inline uint16_t FreePort() {
    auto server = TestServer::NeverAccepting("127.0.0.1", 1);
    return server->port();
}

}  // namespace mub::test

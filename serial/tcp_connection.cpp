#include "serial/tcp_connection.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "base/system_win.h"
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <chrono>
#include <climits>

namespace mub {
namespace {

// What the receiver hears when the server ends the connection, after the
// server's "<host>:<port>".
const char kMsgClosedByServer[] = ": connection closed by the server";

// A server that does not answer at all (switched off, a wrong address on
// the line's network) fails an open after this long; an answering one
// accepts or refuses within milliseconds.
constexpr int CONNECT_WAIT_MS = 3000;
// How long the reading thread waits for bytes before it looks again; close
// wakes it at once by shutting the connection.
constexpr int READ_WAIT_MS = 100;
// A send waits this long for room in the connection's queue before it
// gives up, as a tty's write does.
constexpr int WRITE_WAIT_MS = 2000;
// A server that goes away without a word (its power cut, its cable pulled)
// breaks the connection within this long, with the system's text for a
// time-out: on a quiet connection keepalive probes it after KEEPALIVE_IDLE_S
// of silence, KEEPALIVE_PROBES times KEEPALIVE_INTERVAL_MS apart; bytes
// sent that nobody acknowledges (a probe of the link's, a frame) give up
// after the same time, which keepalive leaves alone.
constexpr int GONE_AFTER_MS = 10000;
constexpr int KEEPALIVE_IDLE_S = 5;

#ifdef _WIN32
using Socket = SOCKET;
constexpr int IN_PROGRESS = WSAEWOULDBLOCK;
constexpr int INTERRUPTED = WSAEINTR;
constexpr int TIMED_OUT = WSAETIMEDOUT;
constexpr int SEND_FLAGS = 0;
constexpr int SHUT_BOTH = SD_BOTH;
// Windows probes ten times (from Vista on; the count cannot be set).
constexpr int KEEPALIVE_INTERVAL_MS = (GONE_AFTER_MS - KEEPALIVE_IDLE_S * 1000) / 10;
// The longest a byte sent goes unacknowledged, in seconds (Vista on;
// ws2ipdef.h, which mingw-w64 lacks).
constexpr int TCP_MAXRT_OPTION = 5;

int LastError() { return WSAGetLastError(); }
bool Retry(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }
void CloseSocket(Socket s) { closesocket(s); }

std::string SystemText(const std::string& what, int code) {
    return SystemErrorText(what, static_cast<DWORD>(code));
}
// getaddrinfo answers with a Winsock error code.
std::string ResolveText(const std::string& what, int code) { return SystemText(what, code); }

// Once per process; every later open gets the first one's answer.
// Windows 7 has no per-socket way to acknowledge at once: a server that
// keeps Nagle's rule costs an answer up to the delayed acknowledgement.
void AckAtOnce(Socket) {}

int StartSockets() {
    static const int code = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return code;
}

// What has come and not been read, in bytes.
size_t Waiting(Socket s) {
    u_long count = 0;
    return ioctlsocket(s, FIONREAD, &count) == 0 ? count : 0;
}

Socket NewSocket(const addrinfo& a) {
    Socket s = ::socket(a.ai_family, a.ai_socktype, a.ai_protocol);
    u_long nonBlocking = 1;
    if (s != INVALID_SOCKET && ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        int code = LastError();
        closesocket(s);
        WSASetLastError(code);
        return INVALID_SOCKET;
    }
    return s;
}

// 0, or the system's error code.
int KeepAlive(Socket s) {
    tcp_keepalive values = {1, KEEPALIVE_IDLE_S * 1000, KEEPALIVE_INTERVAL_MS};
    DWORD size = 0;
    if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &size, nullptr,
                 nullptr) != 0)
        return LastError();
    // Not every system takes it (Wine does not): the link's own time-outs
    // still end the run, and the system's retransmissions the connection.
    DWORD seconds = GONE_AFTER_MS / 1000;
    setsockopt(s, IPPROTO_TCP, TCP_MAXRT_OPTION, reinterpret_cast<const char*>(&seconds),
               sizeof seconds);
    return 0;
}

// 1 when the socket is ready to read (or to write: also a connect that
// failed), 0 when it is not within ms, -1 on a failure.
int WaitReady(Socket s, bool forWrite, int ms) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    // A failed connect shows in the exception set, not the write set.
    FD_SET(s, &failed);
    timeval wait = {ms / 1000, (ms % 1000) * 1000};
    int n = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr,
                   forWrite ? &failed : nullptr, &wait);
    return n == SOCKET_ERROR ? -1 : n > 0 ? 1 : 0;
}
#else
using Socket = int;
constexpr int INVALID_SOCKET = -1;
constexpr int IN_PROGRESS = EINPROGRESS;
constexpr int INTERRUPTED = EINTR;
constexpr int TIMED_OUT = ETIMEDOUT;
// A server that has gone away makes a send fail, not raise SIGPIPE.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int SHUT_BOTH = SHUT_RDWR;
constexpr int KEEPALIVE_PROBES = 5;
constexpr int KEEPALIVE_INTERVAL_MS = (GONE_AFTER_MS - KEEPALIVE_IDLE_S * 1000) / KEEPALIVE_PROBES;

int LastError() { return errno; }
bool Retry(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }
void CloseSocket(Socket s) { ::close(s); }

std::string SystemText(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}
std::string ResolveText(const std::string& what, int code) {
    return code == EAI_SYSTEM ? SystemText(what, errno) : what + ": " + gai_strerror(code);
}

int StartSockets() { return 0; }

// What came is acknowledged at once rather than with the next send or a
// delayed acknowledgement's 40 ms: a server that holds back its small
// writes until the last one is acknowledged (Nagle's rule, as a plain
// relay like socat keeps it unless told otherwise) then sends the rest of
// an answer at once. Linux clears the flag after each read.
void AckAtOnce(Socket s) {
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

size_t Waiting(Socket s) {
    int count = 0;
    return ioctl(s, FIONREAD, &count) == 0 && count > 0 ? static_cast<size_t>(count) : 0;
}

Socket NewSocket(const addrinfo& a) {
    return ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
}

int KeepAlive(Socket s) {
    const struct {
        int level, name, value;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S},
        {IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_MS / 1000},
        {IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, GONE_AFTER_MS},
    };
    for (const auto& o : options)
        if (setsockopt(s, o.level, o.name, &o.value, sizeof o.value) != 0) return errno;
    return 0;
}

int WaitReady(Socket s, bool forWrite, int ms) {
    struct pollfd p = {s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) return 0;
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}
#endif

// A connected socket to the address, with Nagle's delay off (the link's
// probes are single bytes that must go at once) and keepalive on.
// INVALID_SOCKET with the system's error code in *code when the address
// does not accept within CONNECT_WAIT_MS.
Socket ConnectTo(const addrinfo& a, int* code) {
    Socket s = NewSocket(a);
    if (s == INVALID_SOCKET) {
        *code = LastError();
        return INVALID_SOCKET;
    }
    *code = 0;
    if (::connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0) {
        *code = LastError();
        // An interrupted connect goes on by itself, as one under way does.
        if (*code == IN_PROGRESS || *code == INTERRUPTED) {
            auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(CONNECT_WAIT_MS);
            int ready = 0;
            while (ready == 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                ready = WaitReady(s, true, static_cast<int>(left.count()));
            }
            if (ready > 0) {
                int failure = 0;
                socklen_t size = sizeof failure;
                *code = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure),
                                   &size) == 0
                            ? failure
                            : LastError();
            } else {
                *code = ready < 0 ? LastError() : TIMED_OUT;
            }
        }
    }
    int on = 1;
    if (*code == 0 && setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                                 sizeof on) != 0)
        *code = LastError();
    if (*code == 0) *code = KeepAlive(s);
    if (*code != 0) {
        CloseSocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

std::string Where(const std::string& host, uint16_t port) {
    return (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
           std::to_string(port);
}

// The server's addresses as getaddrinfo gives them (to be freed with
// freeaddrinfo); null with "<host>:<port>" and the cause in *problem.
addrinfo* Resolve(const std::string& host, uint16_t port, std::string* problem) {
    if (int code = StartSockets()) {
        *problem = SystemText(Where(host, port), code);
        return nullptr;
    }
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
        *problem = ResolveText(Where(host, port), code);
        return nullptr;
    }
    return found;
}

}  // namespace

std::string TcpConnection::where() const { return Where(host_, port_); }

bool ResolveTcpServer(const std::string& host, uint16_t port, std::string* address,
                      std::string* problem) {
    addrinfo* found = Resolve(host, port, problem);
    if (!found) return false;
    char numeric[64] = "";
    const int code = getnameinfo(found->ai_addr, static_cast<int>(found->ai_addrlen), numeric,
                                 sizeof numeric, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(found);
    if (code != 0) {
        *problem = ResolveText(Where(host, port), code);
        return false;
    }
    *address = numeric;
    return true;
}

bool TcpConnection::open(Receiver& receiver, std::string* problem) {
    close();
    static_assert(sizeof(Socket) == sizeof(socket_), "the header's socket type is the system's");
    addrinfo* found = Resolve(host_, port_, problem);
    if (!found) return false;
    // A name may stand for several addresses (IPv6 and IPv4 of one server):
    // the first that accepts serves; when none does, the last one's failure
    // is reported.
    Socket s = INVALID_SOCKET;
    int code = 0;
    for (const addrinfo* a = found; a && s == INVALID_SOCKET; a = a->ai_next)
        s = ConnectTo(*a, &code);
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) {
        *problem = SystemText(where(), code);
        return false;
    }
    socket_ = static_cast<decltype(socket_)>(s);
    closing_ = false;
    lost_ = false;
    receiver_ = &receiver;
    reader_ = std::thread(&TcpConnection::read, this);
    return true;
}

void TcpConnection::close() {
    if (socket_ == NO_SOCKET) return;
    closing_ = true;
    // Ends the reader's wait at once; the socket itself stays valid until
    // the reader has gone.
    shutdown(static_cast<Socket>(socket_), SHUT_BOTH);
    reader_.join();
    CloseSocket(static_cast<Socket>(socket_));
    socket_ = NO_SOCKET;
    receiver_ = nullptr;
}

bool TcpConnection::send(const std::string& bytes) {
    if (socket_ == NO_SOCKET || lost_ || bytes.empty()) return false;
    Socket s = static_cast<Socket>(socket_);
    size_t done = 0;
    while (done < bytes.size()) {
        size_t left = bytes.size() - done;
        auto n = ::send(s, bytes.data() + done, static_cast<int>(left < INT_MAX ? left : INT_MAX),
                        SEND_FLAGS);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (!Retry(LastError()) || WaitReady(s, true, WRITE_WAIT_MS) <= 0) return false;
    }
    return true;
}

void TcpConnection::purge(bool dropReceived, const std::function<void()>& then) {
    if (socket_ == NO_SOCKET) return;
    Socket s = static_cast<Socket>(socket_);
    std::lock_guard<std::mutex> taking(receiving_);
    // What is there now, and no more: a server that pours bytes out would
    // otherwise keep the purge reading. The socket does not block (it is
    // made so at its open), and a count that has come cannot fail to read.
    char buffer[4096];
    for (size_t left = dropReceived ? Waiting(s) : 0; left > 0;) {
        const size_t want = left < sizeof buffer ? left : sizeof buffer;
        auto n = ::recv(s, buffer, static_cast<int>(want), 0);
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
    }
    if (dropReceived) AckAtOnce(s);
    // Until a hand-over under way has ended.
    std::lock_guard<std::recursive_mutex> handed(handing_);
    if (then) then();
}

void TcpConnection::read() {
    Socket s = static_cast<Socket>(socket_);
    char buffer[4096];
    for (;;) {
        int ready = WaitReady(s, false, READ_WAIT_MS);
        if (closing_) return;
        if (ready == 0) continue;
        int n = -1;
        int code = LastError();
        if (ready > 0) {
            std::unique_lock<std::mutex> taking(receiving_);
            // A purge since the wait may have read the socket dry: the recv
            // then finds nothing and the wait starts over.
            n = static_cast<int>(::recv(s, buffer, sizeof buffer, 0));
            code = LastError();
            if (closing_) return;
            if (n > 0) {
                AckAtOnce(s);
                std::lock_guard<std::recursive_mutex> handing(handing_);
                taking.unlock();
                receiver_->received(reinterpret_cast<const uint8_t*>(buffer),
                                    static_cast<size_t>(n));
                continue;
            }
        }
        if (n < 0 && Retry(code)) continue;
        // The server has ended the connection or it broke: nothing more
        // will come until the line is opened again.
        lost_ = true;
        receiver_->lost(n == 0 ? where() + kMsgClosedByServer : SystemText(where(), code));
        return;
    }
}

}  // namespace mub

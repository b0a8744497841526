// The TCP connection of a line to a network serial server, which both
// network lines stand on: the raw one (serial/tcp_line.h), whose bytes are
// the line's, and the Telnet one (serial/rfc2217_line.h), which sets the
// server's port itself. The server's name is resolved at each open, a
// connect that nobody answers gives up after a few seconds, Nagle's delay
// is off, keepalive is on, a send is whole or failed, and one reading
// thread hands what arrives to the line, in order.
//
// The same source serves Linux (POSIX sockets) and Windows (Winsock 2).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mub {

class TcpConnection {
public:
    // What the reading thread hands to the line that owns the connection.
    class Receiver {
    public:
        virtual ~Receiver() = default;
        // The bytes as they came, one call at a time, and in turn with a
        // purge (see purge).
        virtual void received(const uint8_t* bytes, size_t count) = 0;
        // The server has ended the connection or it broke: "<host>:<port>"
        // and the cause. The reader's last call.
        virtual void lost(const std::string& text) = 0;
    };

    // host is a name or an address (IPv4 or IPv6); it is resolved at each
    // open, so that a server that moved is found again.
    TcpConnection(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
    ~TcpConnection() { close(); }
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Connects, and from then on until close the receiver hears what
    // arrives. A name that does not resolve, a refused connection, one that
    // no answer completes within a few seconds, give false with
    // "<host>:<port>" and the system's text in *problem.
    bool open(Receiver& receiver, std::string* problem);
    // Nothing when closed. The receiver hears nothing more once it returns.
    void close();
    // Whole or failed: true only once every byte is in the connection's
    // queue; a short write is sent on. False when the connection fails, when
    // its queue takes nothing for two seconds (a server that no longer
    // reads), and once the server has ended the connection; the part
    // already queued still goes out. One caller at a time.
    bool send(const std::string& bytes);
    // In turn with the reader: with dropReceived, first reads what the
    // connection has received and not handed over, and drops it (what is
    // there now, no more: bytes still on their way arrive afterwards); then
    // waits until a hand-over under way on the reading thread has ended,
    // and calls then, if given, before the reader hands anything more
    // over. The receiver may purge from within received too. Nothing when
    // closed.
    void purge(bool dropReceived, const std::function<void()>& then = nullptr);
    bool isOpen() const { return socket_ != NO_SOCKET; }
    // Since the server ended the connection or it broke.
    bool isLost() const { return lost_; }
    // "<host>:<port>", with an IPv6 address in brackets: how the texts name
    // the server.
    std::string where() const;

    // A device server packs what the machine sends into replies and may
    // hold one for its packing time, tens of milliseconds; a relay on the
    // way that keeps Nagle's rule holds a small reply until the tool
    // acknowledges the one before, which Windows delays up to 200 ms (it has
    // no per-socket way to acknowledge at once). An answer that the machine
    // has sent may come this much later than a tty's would: both, with
    // room to spare.
    static constexpr int32_t ANSWER_HOLD_US = 250000;

private:
#ifdef _WIN32
    using Socket = uintptr_t;  // SOCKET
    static constexpr Socket NO_SOCKET = ~Socket(0);
#else
    using Socket = int;
    static constexpr Socket NO_SOCKET = -1;
#endif

    void read();

    std::string host_;
    uint16_t port_;
    Socket socket_ = NO_SOCKET;
    // A purge and the reader in turn. The reader takes in bytes under
    // receiving_, and hands them over under handing_, which it takes before
    // it lets receiving_ go; a purge takes both in the same order, so that
    // it reads the socket dry while the reader is not taking in, and
    // returns once the bytes taken in before it have been handed over. A
    // purge from the receiver, on the reader's thread, holds handing_
    // already.
    std::mutex receiving_;
    std::recursive_mutex handing_;
    // Set by close before it wakes the reader, so that the reader takes the
    // end of the connection for what it is and reports nothing.
    std::atomic<bool> closing_{false};
    std::atomic<bool> lost_{false};
    Receiver* receiver_ = nullptr;
    std::thread reader_;
};

// Resolves a server's name as an open does: true with its first address,
// in numeric form, in *address; false with "<host>:<port>" and the
// resolver's text in *problem. Nothing is connected.
bool ResolveTcpServer(const std::string& host, uint16_t port, std::string* address,
                      std::string* problem);

}  // namespace mub

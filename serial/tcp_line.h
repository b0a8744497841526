// The link's serial line over a TCP connection to a serial device server: a
// box on the production line's network that bridges one TCP port to a
// machine's serial line in raw mode, and holds the line's rate itself. The
// bytes of the connection are the bytes of the line. One reading thread per
// open line hands what arrives to the listener, as the tty's line does.
//
// The same source serves Linux (POSIX sockets) and Windows (Winsock 2).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/serial_line.h"

namespace mub {

class TcpSerialLine : public SerialLine {
public:
    // host is a name or an address (IPv4 or IPv6); it is resolved at each
    // open, so that a server that moved is found again.
    TcpSerialLine(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
    ~TcpSerialLine() override { close(); }
    TcpSerialLine(const TcpSerialLine&) = delete;
    TcpSerialLine& operator=(const TcpSerialLine&) = delete;

    // Connects to the server: the port number and the rate are the server's
    // business and are not used. A name that does not resolve, a refused
    // connection, one that no answer completes within a few seconds, give
    // false after the listener has heard "<host>:<port>" and the system's
    // text. When the server ends the connection later, the listener hears so
    // once and nothing more arrives; the line stays open until close.
    bool open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) override;
    void close() override;
    // Whole or failed: true only once every byte is in the connection's
    // queue; a short write is sent on. False when the connection fails, when
    // its queue takes nothing for WRITE_WAIT_MS (two seconds: a server that
    // no longer reads), and once the server has ended the connection; the
    // part already queued still goes out. Stricter than a port's send,
    // which is true once a part went.
    bool send(const std::string& bytes) override;
    // Drops what the connection has received and not handed over, as a COM
    // port's purge drops its driver's buffer, and returns without waiting
    // for more. A hand-over under way on the reading thread when it is
    // called ends before it returns: a listener that empties its own buffer
    // after the purge holds nothing from before it, and hears every byte
    // that comes after it. Bytes still on their way from the server arrive
    // afterwards, as bytes in transit on a serial line would. The listener
    // may purge during a hand-over too. Nothing when closed.
    void purgeInput() override;
    bool isOpen() override { return socket_ != NO_SOCKET; }
    // A device server packs what the machine sends into replies and may
    // hold one for its packing time, tens of milliseconds; a relay on the
    // way that keeps Nagle's rule holds a small reply until the tool
    // acknowledges the one before, which Windows delays up to 200 ms (it has
    // no per-socket way to acknowledge at once). An answer that the machine
    // has sent may come this much later than a tty's would: both, with
    // room to spare.
    static constexpr int32_t ANSWER_HOLD_US = 250000;
    int32_t answerHoldUs() const override { return ANSWER_HOLD_US; }

private:
#ifdef _WIN32
    using Socket = uintptr_t;  // SOCKET
    static constexpr Socket NO_SOCKET = ~Socket(0);
#else
    using Socket = int;
    static constexpr Socket NO_SOCKET = -1;
#endif

    void read();
    // "<host>:<port>", with an IPv6 address in brackets: how the texts name
    // the server.
    std::string where() const;

    std::string host_;
    uint16_t port_;
    Socket socket_ = NO_SOCKET;
    // A purge and the reader in turn. The reader takes in bytes under
    // receiving_, and hands them over under handing_, which it takes before
    // it lets receiving_ go; a purge takes both in the same order, so that
    // it reads the socket dry while the reader is not taking in, and
    // returns once the bytes taken in before it have been handed over. A
    // purge from the listener, on the reader's thread, holds handing_
    // already.
    std::mutex receiving_;
    std::recursive_mutex handing_;
    // Set by close before it wakes the reader, so that the reader takes the
    // end of the connection for what it is and reports nothing.
    std::atomic<bool> closing_{false};
    // Set by the reader when the server has ended the connection.
    std::atomic<bool> lost_{false};
    SerialLineListener* listener_ = nullptr;
    std::thread reader_;
};

// Resolves a server's name as an open does: true with its first address,
// in numeric form, in *address; false with "<host>:<port>" and the
// resolver's text in *problem. Nothing is connected.
bool ResolveTcpServer(const std::string& host, uint16_t port, std::string* address,
                      std::string* problem);

}  // namespace mub

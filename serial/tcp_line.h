// The link's serial line over a TCP connection to a serial device server: a
// box on the production line's network that bridges one TCP port to a
// machine's serial line in raw mode, and holds the line's rate itself. The
// bytes of the connection are the bytes of the line. The connection's
// reading thread hands what arrives to the listener, as the tty's line
// does.
//
// The same source serves Linux (POSIX sockets) and Windows (Winsock 2).
#pragma once

#include <cstdint>
#include <string>

#include "base/serial_line.h"
#include "serial/tcp_connection.h"

namespace mub {

class TcpSerialLine : public SerialLine, private TcpConnection::Receiver {
public:
    // host is a name or an address (IPv4 or IPv6); it is resolved at each
    // open, so that a server that moved is found again.
    TcpSerialLine(std::string host, uint16_t port) : connection_(std::move(host), port) {}
    ~TcpSerialLine() override { close(); }

    // Connects to the server: the port number and the rate are the server's
    // business and are not used. A name that does not resolve, a refused
    // connection, one that no answer completes within a few seconds, give
    // false after the listener has heard "<host>:<port>" and the system's
    // text. When the server ends the connection later, the listener hears so
    // once and nothing more arrives; the line stays open until close.
    bool open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) override;
    void close() override;
    // Whole or failed (TcpConnection::send). Stricter than a port's send,
    // which is true once a part went.
    bool send(const std::string& bytes) override { return connection_.send(bytes); }
    // Drops what the connection has received and not handed over, as a COM
    // port's purge drops its driver's buffer, and returns without waiting
    // for more. A hand-over under way on the reading thread when it is
    // called ends before it returns: a listener that empties its own buffer
    // after the purge holds nothing from before it, and hears every byte
    // that comes after it. Bytes still on their way from the server arrive
    // afterwards, as bytes in transit on a serial line would. The listener
    // may purge during a hand-over too. Nothing when closed.
    void purgeInput() override { connection_.purge(true); }
    bool isOpen() override { return connection_.isOpen(); }
    static constexpr int32_t ANSWER_HOLD_US = TcpConnection::ANSWER_HOLD_US;
    int32_t answerHoldUs() const override { return ANSWER_HOLD_US; }

private:
    void received(const uint8_t* bytes, size_t count) override {
        listener_->onLinkData(bytes, static_cast<int32_t>(count));
    }
    void lost(const std::string& text) override { listener_->onLinkError(text); }

    TcpConnection connection_;
    SerialLineListener* listener_ = nullptr;
};

}  // namespace mub

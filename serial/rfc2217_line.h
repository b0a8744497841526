// The link's serial line through a network serial server that speaks
// Telnet's Com Port Control (RFC 2217), as ser2net's telnet(rfc2217)
// accepter and most device servers' "RFC 2217 mode" do. Unlike the raw
// line (serial/tcp_line.h), the tool sets the server's port itself, as the
// window sets a COM port: the open's rate, eight data bits, no parity, one
// stop bit, no flow control. A purge purges the server's receive buffer
// too, and the line errors the server reports reach the listener as a COM
// port's do.
//
// Rfc2217Codec is the Telnet side alone, without the socket: what the tool
// offers, what it makes of the server's bytes and what it answers.
// Rfc2217SerialLine puts it on the TCP connection that the raw line uses
// (serial/tcp_connection.h).
//
// The same source serves Linux (POSIX sockets) and Windows (Winsock 2).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/serial_line.h"
#include "serial/tcp_connection.h"

namespace mub {

// The error flags that the listener hears for the server's line state, a
// COM port's own (CE_OVERRUN, CE_RXPARITY, CE_FRAME, CE_BREAK), so that the
// link treats them alike.
constexpr uint32_t RFC2217_LINE_OVERRUN = 0x0002;
constexpr uint32_t RFC2217_LINE_PARITY = 0x0004;
constexpr uint32_t RFC2217_LINE_FRAMING = 0x0008;
constexpr uint32_t RFC2217_LINE_BREAK = 0x0010;

class Rfc2217Codec {
public:
    // The codec of one connection that sets the server's port to baudRate.
    explicit Rfc2217Codec(int32_t baudRate = 0) : baudRate_(baudRate) {}

    // What the tool says first: WILL and DO BINARY, WILL and DO
    // SUPPRESS-GO-AHEAD, WILL COM-PORT-OPTION, each that the server has not
    // agreed to already. The settings follow once the server agrees to
    // COM-PORT-OPTION (takeReplies).
    std::string start();
    // Data as they go on the connection: every 0xFF doubled.
    static std::string encode(const std::string& data);
    // PURGE-DATA of the server's receive buffer, to be sent now. The server
    // confirms it in the stream after whatever it sent before the purge and
    // before anything it receives after it: every data byte until the
    // confirmation is dropped, whenever it arrives.
    std::string purge();

    // Takes the server's bytes. Once the server has agreed and confirmed,
    // data go to the listener's onLinkData, 0xFF undoubled, except in a
    // stretch that a purge drops; a line state with an error goes to
    // onLinkLineState, in order among the data: its error flags, and an
    // input queue of 1 when the server says bytes came with it (data
    // ready), whose error then spoils them. In a dropped stretch a state
    // with data ready goes with its bytes, unless it tells of a break.
    // Commands may be split across calls anywhere.
    void decode(const uint8_t* bytes, size_t count, SerialLineListener& listener);
    // What the tool has to send in answer: refusals of options it does not
    // want, the settings once COM-PORT-OPTION is agreed. Taken, once.
    std::string takeReplies();

    enum class State {
        NEGOTIATING,  // something has not been answered yet
        SETTLED,      // every option agreed, every setting confirmed as asked
        FAILED,       // the server refused an option, or set another value
    };
    State state() const { return state_; }
    // Whether it has been SETTLED, whatever came after.
    bool hasSettled() const { return hasSettled_; }
    // FAILED: what the server refused or set otherwise ("the server refused
    // COM-PORT-OPTION", "the server set its port to 57600 baud, not
    // 115200"); NEGOTIATING: the first thing it has not answered ("the
    // server did not confirm SET-BAUDRATE"); empty once settled.
    std::string problem() const;

private:
    // The states of an option on one side, as RFC 1143 keeps them.
    enum class Side : uint8_t { NO, ASKED, YES };
    struct Option {
        Side tool = Side::NO;    // WILL: the tool does it
        Side server = Side::NO;  // DO: the server does it
    };
    Option& option(uint8_t code);
    void negotiate(uint8_t verb, uint8_t code);
    void subnegotiation();
    void confirmed(uint8_t command, const std::string& value);
    void lineState(uint8_t state);
    void fail(std::string text);
    void reply(uint8_t verb, uint8_t code);
    void updateState();
    bool dropping() const { return state_ != State::SETTLED || purgesAwaited_ > 0; }
    void flushData();

    int32_t baudRate_;
    State state_ = State::NEGOTIATING;
    bool hasSettled_ = false;
    std::string failure_;
    Option binary_, goAhead_, comPort_;
    // The settings sent, and which of them the server has confirmed.
    bool settingsSent_ = false;
    uint8_t confirmed_ = 0;
    int purgesAwaited_ = 0;
    std::string replies_;

    // Where decode is in the server's bytes between calls.
    enum class Parse : uint8_t { DATA, COMMAND, OPTION, SUB, SUB_COMMAND };
    Parse parse_ = Parse::DATA;
    uint8_t verb_ = 0;
    std::string sub_;
    // The data run of the call under way and its listener.
    std::string data_;
    SerialLineListener* to_ = nullptr;
};

class Rfc2217SerialLine : public SerialLine, private TcpConnection::Receiver {
public:
    // host is a name or an address (IPv4 or IPv6); it is resolved at each
    // open, so that a server that moved is found again.
    Rfc2217SerialLine(std::string host, uint16_t port) : connection_(std::move(host), port) {}
    ~Rfc2217SerialLine() override { close(); }

    // Connects, agrees on the options, sets the server's port to baudRate
    // (the port number is not used), 8 data bits, no parity, one stop bit,
    // no flow control, and purges the server's buffer: true once the server
    // has confirmed every setting as asked. What the server sent before is
    // nobody's. A connection that fails (TcpConnection::open), a server that
    // refuses an option, that sets another value (another rate among them:
    // the rate asked is the line's rate for every timing of the link), or
    // that has not answered within NEGOTIATION_WAIT_MS, give false after the
    // listener has heard "<host>:<port>: " and what. When the server ends
    // the connection later, or turns an option off, the listener hears so
    // once and nothing more arrives; the line stays open until close.
    bool open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) override;
    void close() override;
    // The bytes with every 0xFF doubled, whole or failed
    // (TcpConnection::send).
    bool send(const std::string& bytes) override;
    // PURGE-DATA to the server, whose receive buffer is emptied before the
    // bytes sent after it reach the machine, and locally every byte the
    // server sent before it, wherever it is on the way; returns without
    // waiting for the server. As the raw line's purge, a hand-over under way
    // ends before it returns, and the listener may purge during one.
    void purgeInput() override;
    bool isOpen() override { return connection_.isOpen(); }
    int32_t answerHoldUs() const override { return TcpConnection::ANSWER_HOLD_US; }

    // An answering server confirms within milliseconds.
    static constexpr int NEGOTIATION_WAIT_MS = 2000;

private:
    bool negotiate(std::string* problem);
    void received(const uint8_t* bytes, size_t count) override;
    void lost(const std::string& text) override;

    TcpConnection connection_;
    // The codec and what the open waits for. The reader decodes and hands
    // over under it; a purge from the listener takes it again.
    std::recursive_mutex lock_;
    std::condition_variable_any changed_;
    Rfc2217Codec codec_;
    bool opening_ = false;
    std::string lostText_;
    SerialLineListener* listener_ = nullptr;
};

}  // namespace mub

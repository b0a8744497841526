// A serial line as the link's line channel sees it (link/line_channel.h):
// a line that opens by port number, sends byte strings, discards what it
// has received, and hands whatever arrives to a listener. On Windows it is
// the program's SerialPort (serial/serial_line_win.h), on Linux a tty
// (serial/serial_line_posix.h), on both a network serial server
// (serial/tcp_line.h), in tests the emulator's loader behind a virtual
// line.
#pragma once

#include <cstdint>
#include <string>

namespace mub {

// What the line reports, on the line's own thread (the listening thread of
// a SerialPort): received bytes, line events, line states (in each call
// exactly one of the four values is filled) and failures as texts.
class SerialLineListener {
public:
    virtual ~SerialLineListener() = default;
    virtual void onLinkData(const uint8_t* bytes, int32_t count) = 0;
    virtual void onLinkEvent(int32_t code) = 0;
    virtual void onLinkLineState(uint32_t outputQueue, uint32_t inputQueue, uint32_t errorFlags,
                                 uint32_t statusFlags) = 0;
    virtual void onLinkError(const std::string& text) = 0;
};

class SerialLine {
public:
    virtual ~SerialLine() = default;
    // Opens COM<portNumber> at the given rate; from then on until close the
    // listener hears what arrives. A port that cannot be opened gives false
    // after the listener has heard why.
    virtual bool open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) = 0;
    // Nothing when closed. The listener hears nothing more once it returns.
    virtual void close() = 0;
    // Writes the whole string; true when at least one byte went out. An
    // empty string or a closed line writes nothing and gives false.
    virtual bool send(const std::string& bytes) = 0;
    // Discards what has been received and not yet handed to the listener.
    virtual void purgeInput() = 0;
    virtual bool isOpen() = 0;
    // After an open that gave false: whether no port of that number exists
    // at all, which a scan of the ports passes by, unlike a port that is
    // there and cannot be opened.
    virtual bool noSuchPort() const { return false; }
    // The longest the line itself may hold back the first bytes of an
    // answer that the machine has sent, in microseconds: nothing for a
    // port or a tty; for a network serial server, what it may wait before
    // it packs received bytes into a reply, and what a relay keeping
    // Nagle's rule holds back until the tool's delayed acknowledgement. A
    // receive that hears nothing waits at least this long.
    virtual int32_t answerHoldUs() const { return 0; }
};

}  // namespace mub

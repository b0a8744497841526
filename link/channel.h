// One link to a machine as the procedures use it, whatever carries it: the
// bridge library (link/bridge_channel.h) or a serial line, which may be a
// COM port, a tty or a network serial server (link/line_channel.h). Each
// transport keeps its own buffering and its own timing; the procedures ask
// only for bytes out, bytes in within the transport's deadline, and what
// arrived meanwhile.
//
// The transports, and which front end uses which:
//   BridgeChannel  USB through BridgeMini.dll (the window, mubtool --usb)
//   LineChannel    a serial line: the window's COM ports, or one port of
//                  its own (mubtool --port, --tty, --tcp)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mub {

// When a byte arrived, where nobody noted it: as late as can be.
constexpr uint64_t ARRIVAL_UNKNOWN = UINT64_MAX;

// What an open of a line found.
enum class LineOpen {
    OPEN,       // the line is open at the rate
    ABSENT,     // there is no such port, or the bridge has no device: a step
                // of a search, which tries again or elsewhere
    FAULTY,     // it opened, and at once reported a line error: closed again
    FAILED,     // it is there and cannot be opened (in use, denied, a bridge
                // device number taken, a server that refuses): the link's
                // status and lastSystemError say why
};

// A line's table of operations. How a machine is found on it (which place,
// how often, what is said meanwhile) is the connection's (link/search.h).
class Channel {
public:
    virtual ~Channel() = default;

    // False, with the reason, when the transport can never reach a machine
    // (a bridge library that cannot be loaded).
    virtual bool usable(std::string* reason) {
        (void)reason;
        return true;
    }
    // Opens the line to a place at a rate: COM<place> (a tty and a network
    // server have one place, whatever the number), or the bridge, which has
    // one place and is connected again at every open. The link's status
    // holds the open's own: 0, or why it failed.
    virtual LineOpen open(int32_t place, int32_t rate) = 0;
    // Whether the line is open, so that a probe of a machine left on it
    // need not open it again; the bridge always needs its connect.
    virtual bool isOpen() = 0;

    // Sends the bytes; 0 when all went, else the transport's status for
    // them. discardReceived: what arrived and nobody has taken is dropped
    // first, where the transport keeps it (a caller that has just looked
    // at it keeps every byte still on its way for the next receive).
    virtual uint32_t send(const std::string& bytes, bool discardReceived) = 0;
    // A failure that the transport noticed on its own since it opened (a
    // line error the port reported): what every exchange of a connection
    // or a transfer takes as its status beside its own. 0 when none.
    virtual uint32_t lineStatus() = 0;
    // Up to count bytes (count 0: one reply frame), within the transport's
    // deadline; what arrived, possibly nothing, with when each byte came in
    // microseconds of the run's clock where the transport tells
    // (otherwise ARRIVAL_UNKNOWN).
    virtual std::string receive(size_t count, std::vector<uint64_t>* arrivedUs) = 0;
    // How long a receive waits for its first byte when none comes.
    virtual int32_t receiveWaitUs() const = 0;
    // What has arrived and nobody has taken, without waiting, with when
    // each byte came as receive tells it.
    virtual std::string takeWaiting(std::vector<uint64_t>* arrivedUs) = 0;
    // After a reply frame and after a wait that heard nothing: what the
    // transport's device holds is dropped, where that is its rule (the
    // bridge's); a line drops what it holds at its next send instead.
    virtual void afterAnswer() {}
    // A block frame has gone out and its answer is awaited, or the wait is
    // over: a transport that finishes that wait before it closes (a front
    // end that counts what the machine took) knows when there is one.
    virtual void answerAwaited(bool awaited) { (void)awaited; }
    // Ends the link. Harmless when nothing is open.
    virtual void close() = 0;
    // The operating system's words for the line's last failure since it
    // was last opened (its open, or the line lost); empty when none.
    virtual std::string lastSystemError() = 0;
};

}  // namespace mub

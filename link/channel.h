// One link to a machine as the procedures use it, whatever carries it: the
// bridge library (link/bridge_channel.h) or a serial line, which may be a
// COM port, a tty or a network serial server (link/line_channel.h). Each
// transport keeps its own buffering and its own timing; the procedures ask
// only for bytes out, bytes in within the transport's deadline, and what
// arrived meanwhile.
//
// The transports, and which front end uses which:
//   BridgeChannel  USB through BridgeMini.dll (the window, mubtool --usb)
//   LineChannel    a serial line: the window's scan of the COM ports, or
//                  one port of its own (mubtool --port, --tty, --tcp)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mub {

// When a byte arrived, where nobody noted it: as late as can be.
constexpr uint64_t ARRIVAL_UNKNOWN = UINT64_MAX;

struct Search;

class Channel {
public:
    virtual ~Channel() = default;

    // How the connection reaches the machine over this transport: one pass
    // of its search (polling the bridge, a scan of the ports, an own port
    // opened again). Leaves search.linkUp set when the stages after it may
    // talk to a machine; false only when the search must end (after its
    // box).
    virtual bool reach(Search& search) = 0;
    // False, with the reason, when the transport can never reach a machine
    // (a bridge library that cannot be loaded).
    virtual bool usable(std::string* reason) {
        (void)reason;
        return true;
    }
    // Opens the transport for a probe of a machine left on the line, when
    // it is not open: the bridge connected and set to the rate, the port
    // (the configured one; the bridge has only one) opened at it. True when
    // a machine can be probed now.
    virtual bool openForProbe(const std::string& port, int baudIndex) = 0;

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
    // microseconds of the shell's clock where the transport tells
    // (otherwise ARRIVAL_UNKNOWN).
    virtual std::string receive(size_t count, std::vector<uint64_t>* arrivedUs) = 0;
    // What has arrived and nobody has taken, without waiting, with when
    // each byte came as receive tells it.
    virtual std::string takeWaiting(std::vector<uint64_t>* arrivedUs) = 0;
    // After a reply frame and after a wait that heard nothing: what the
    // transport's device holds is dropped, where that is its rule (the
    // bridge's); a line drops what it holds at its next send instead.
    virtual void afterAnswer() {}
    // Ends the link. Harmless when nothing is open.
    virtual void close() = 0;
    // The operating system's words for the line's last failure (its open,
    // or the line lost); empty when none.
    virtual std::string lastSystemError() = 0;
};

}  // namespace mub

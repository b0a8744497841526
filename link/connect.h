// ConnectAndIdentify: finds the machine's loader over the link's channel, makes sure it answers with the device tag, and reads its
// model, hardware version and software version into the three machine
// edits (1010, 1011, 1014) and the run's MachineInfo.
//
// The operator plugs in and switches on the machine while it runs: it polls
// until the machine answers, the operator stops it (OperationActive
// cleared), or a limit is reached, and says every step in the message area.
// How the machine is reached is the channel's (Channel::reach); the tag
// echo and the three queries are the same for every transport.
#pragma once

#include <string>

#include "link/link.h"

namespace mub {


// True when all three texts have been read; false on a stop, or after a
// failure that it has reported. Either way the link stays as it is (bridge
// connected or port open when one was reached): the run's clean-up ends it.
bool ConnectAndIdentify(Link& link);

// What one probe of a machine that a run has left on the line found.
enum class Presence {
    ANSWERS,    // the loader answered with the tag
    SILENT,     // the line is there, nobody answered
    NO_DEVICE,  // the port did not open, the bridge has no device, or the
                // probe could not be sent
};

// Whether the machine is still there: opens the link when it is not open
// (the configured port, or the bridge), sends the probe byte
// and waits for the tag as the connection waits for it. Says nothing, and
// leaves an open link open for the next probe; EndLink ends it.
Presence ProbePresence(Link& link);

// The port number in a port name: the text after its first three
// characters read as a decimal integer ("COM12" and "COM 12" give 12, with
// leading blanks and a sign allowed); 0 when there is none.
int32_t PortNumberOf(const std::string& portName);

}  // namespace mub

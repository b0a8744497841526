// The byte-level link to the machine's loader over either transport: send
// a byte string, receive a fixed number of bytes or one reply frame. Every
// wait goes through the run clock's delay, which keeps the window's messages
// flowing, so that a stop request takes effect in the middle of a connect
// or a transfer.
// The frames: link/protocol.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/seat.h"
#include "link/bridge.h"
#include "link/channel.h"
#include "link/outcome.h"
#include "link/protocol.h"
#include "link/run_state.h"

namespace mub {

// How long the connection searches for a machine before it gives up, in
// Link::searchLimitMs: the window's own search (over COM two rounds of the
// ports, over USB without end), no end at all, or a positive number of
// milliseconds from the start of the connection.
constexpr int32_t SEARCH_AS_WINDOW = -1;
constexpr int32_t SEARCH_WITHOUT_END = 0;

// How the connection reaches the machine over the link's channel: the
// window's scan of the COM ports, one port alone, or the bridge's polling
// (link/search.h).
enum class Reach { SCAN_PORTS, OWN_PORT, BRIDGE };

// What a run works with: the front end's seat and the run's clock, the channel to the machine and how it
// reaches the machine, the shared state, and the settings it reads and may
// change. One for the program, made by the window's side.
struct Link {
    Seat& seat;
    RunClock& clock;
    Channel& channel;
    Reach reach;
    RunState& run;
    // The configured port name (cfg.ini's Port); over COM a port that
    // answers becomes it, and the close writes it back.
    std::string& configuredPort;
    // The four ASCII characters of the machine's loader.
    std::string deviceTag;
    // The loaded package: its flag, and the image that the transfer writes.
    const std::atomic<bool>& packageLoaded;
    const std::string& image;
    int32_t searchLimitMs = SEARCH_AS_WINDOW;
    // Bits per second of the machine's line, the baud box's rate (over a
    // network serial server the rate its port is set to), set by the
    // connection: what a byte's time on the line is reckoned from.
    int32_t lineRate = 0;
    // What the run has found out, for a front end's observer.
    RunReport report{};
};

// The short wait between two attempts, in which the window's pending
// messages run: a stop that came meanwhile takes effect there.
constexpr int32_t PASS_WAIT_US = 10;
// The beep that ends a connection and an upgrade.
constexpr unsigned BEEP_HZ = 500;
constexpr unsigned BEEP_MS = 500;


// Sends the bytes; returns the link's status for them (0: all sent).
uint32_t LinkSend(Link& link, const std::string& bytes);
// fixedLength: up to count bytes (over a line everything that arrived,
// which may be more); otherwise one reply frame, count ignored. Returns
// what arrived, possibly nothing; never an error of its own.
std::string LinkReceive(Link& link, size_t count, bool fixedLength);
// LinkReceive of up to count bytes that also tells when each one arrived,
// in microseconds of the run's clock: when the line's listening thread
// handed it over, or when the bridge did (which is the latest it can have
// arrived; the bridge tells no earlier time).
std::string LinkReceiveTimed(Link& link, size_t count, std::vector<uint64_t>* arrivedUs);

// LinkSend whose result becomes the link's status, as every exchange of a
// connection or a transfer keeps it.
uint32_t LinkSendKeepingStatus(Link& link, const std::string& bytes);
// LinkSendKeepingStatus for a caller that has just taken what was waiting
// (LinkTakeWaiting): nothing received is discarded, so that every byte
// still on its way reaches the next receive instead of vanishing unseen in
// a purge.
uint32_t LinkSendKeepingInput(Link& link, const std::string& bytes);
// The same judged by these bytes alone: a line error that the port
// reported before is not theirs, and stays in the link's status.
uint32_t LinkSendBytesAlone(Link& link, const std::string& bytes);
// What has arrived and nobody has taken yet, without waiting: what the
// bridge holds (a read with no time-out), or a line's receive buffer, which
// the next send would discard unseen.
std::string LinkTakeWaiting(Link& link);
// LinkTakeWaiting that also tells when each byte arrived, where the
// transport tells (otherwise ARRIVAL_UNKNOWN: the bridge's bytes may have
// come at any time since the last look).
std::string LinkTakeWaiting(Link& link, std::vector<uint64_t>* arrivedUs);

// Microseconds that bytes take on the line at a rate, 10 bits a byte (a
// rate of nothing counts as the slowest of the baud list, so that a bound
// made of it is long enough for any line).
uint64_t LineTimeUs(int32_t rate, size_t bytes);
// The soonest that the machine's one-byte answer to bytes that began to go
// out at a rate can be back, from the moment their first byte was handed
// to the line: the bytes and the answer on the line, less 3 % for the two
// ends' clocks (a UART link whose ends differ by more does not work at
// all). An answer byte sooner than that is not the answer to those bytes.
// 0 where the rate is not known.
uint64_t EarliestAnswerUs(int32_t rate, size_t bytes);
// A run's failure as the window says it: the reason goes into the run's
// report, the text into the message area, and the error box follows.
void SayFailure(Link& link, Reason reason, const char* text, const char* boxText);

// Ends the link: the bridge's connection, or the serial port. Harmless when
// nothing is connected or open, so a clean-up needs no knowledge of how far
// its run got.
void EndLink(Link& link);

// The 16-bit sum of the bytes, sent high byte first.
uint16_t Checksum16(const std::string& bytes);
// The frame for a payload (its length taken modulo 256 into the length
// byte, as the machine reads it).
std::string BuildReplyFrame(const std::string& payload);
// The payload of a well-formed frame of exactly N + 5 bytes; false for
// anything else.
bool ParseReplyFrame(const std::string& received, std::string* payload);

}  // namespace mub

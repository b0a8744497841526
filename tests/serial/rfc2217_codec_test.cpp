// The Telnet side of the RFC 2217 line alone, without a socket: what it
// offers and answers, what it makes of a server's bytes however they are
// cut into reads, and what it hands the listener. The server's bytes are
// written out here as the option's description gives them, not with the
// codec's own helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serial/rfc2217_line.h"

namespace mub {
namespace {

const char IAC = '\xff';
const char WILL = '\xfb', WONT = '\xfc', DO = '\xfd', DONT = '\xfe', SB = '\xfa', SE = '\xf0';
const char BINARY = 0, SGA = 3, COM = 44;
constexpr int32_t kRate = 115200;

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}
std::string Verb(char verb, char option) { return {IAC, verb, option}; }
// A COM-PORT-OPTION subnegotiation with its value as it goes on the wire
// (0xFF doubled by the caller).
std::string Sub(int command, const std::string& wireValue) {
    return std::string{IAC, SB, COM, static_cast<char>(command)} + wireValue + std::string{IAC, SE};
}

// What the tool asks for, as it must go out: the rate, 8 data bits, no
// parity, one stop bit, no flow control, the line state's error bits, and
// a purge of the server's receive buffer.
const std::string kSettings = Sub(1, Bytes({0x00, 0x01, 0xc2, 0x00})) + Sub(2, "\x08") +
                              Sub(3, "\x01") + Sub(4, "\x01") + Sub(5, "\x01") + Sub(10, "\x1e") +
                              Sub(12, "\x01");
// A server that agrees to everything the tool offers.
const std::string kAgrees = Verb(DO, BINARY) + Verb(WILL, BINARY) + Verb(DO, SGA) +
                            Verb(WILL, SGA) + Verb(DO, COM);
// Its confirmation of each setting as asked, the purge's last.
const std::string kConfirms = Sub(101, Bytes({0x00, 0x01, 0xc2, 0x00})) + Sub(102, "\x08") +
                              Sub(103, "\x01") + Sub(104, "\x01") + Sub(105, "\x01") +
                              Sub(112, "\x01");

// What the codec handed the listener, one entry a call; data runs as
// they came, so that a caller may join them.
class Transcript : public SerialLineListener {
public:
    void onLinkData(const uint8_t* bytes, int32_t count) override {
        entries.push_back("data " + std::string(reinterpret_cast<const char*>(bytes),
                                                static_cast<size_t>(count)));
    }
    void onLinkEvent(int32_t code) override { entries.push_back("event " + std::to_string(code)); }
    void onLinkLineState(uint32_t out, uint32_t in, uint32_t errors, uint32_t status) override {
        entries.push_back("state out=" + std::to_string(out) + " in=" + std::to_string(in) +
                          " errors=" + std::to_string(errors) + " status=" + std::to_string(status));
    }
    void onLinkError(const std::string& text) override { entries.push_back("error " + text); }

    std::vector<std::string> joined() const;
    std::vector<std::string> entries;
};

// The entries with adjacent data runs joined: how many reads the bytes came
// in is not the codec's to tell.
std::vector<std::string> Joined(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const std::string& e : entries) {
        if (e.rfind("data ", 0) == 0 && !out.empty() && out.back().rfind("data ", 0) == 0)
            out.back() += e.substr(5);
        else
            out.push_back(e);
    }
    return out;
}
std::vector<std::string> Transcript::joined() const { return Joined(entries); }

void Feed(Rfc2217Codec& codec, const std::string& bytes, SerialLineListener& to) {
    codec.decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), to);
}

// A codec that has agreed and had every setting confirmed.
Rfc2217Codec Settled(Transcript& t) {
    Rfc2217Codec codec(kRate);
    codec.start();
    Feed(codec, kAgrees + kConfirms, t);
    codec.takeReplies();
    EXPECT_EQ(codec.state(), Rfc2217Codec::State::SETTLED) << codec.problem();
    return codec;
}

std::string State(int in, int errors) {
    return "state out=0 in=" + std::to_string(in) + " errors=" + std::to_string(errors) +
           " status=0";
}

TEST(Rfc2217Codec, OffersFirstAndSetsThePortOnceTheServerAgrees) {
    Rfc2217Codec codec(kRate);
    EXPECT_EQ(codec.start(), Verb(WILL, BINARY) + Verb(DO, BINARY) + Verb(WILL, SGA) +
                                 Verb(DO, SGA) + Verb(WILL, COM));
    // What ser2net sends as it accepts: its own offers, ECHO among them,
    // and its agreement to the tool's.
    const std::string greeting = Verb(WILL, SGA) + Verb(DO, SGA) + Verb(WILL, '\x01') +
                                 Verb(DONT, '\x01') + Verb(DO, BINARY) + Verb(WILL, BINARY) +
                                 Verb(DO, COM);
    Transcript t;
    Feed(codec, greeting + "held before the open", t);
    EXPECT_EQ(codec.takeReplies(), Verb(DONT, '\x01') + kSettings);
    EXPECT_EQ(codec.takeReplies(), "");
    EXPECT_EQ(codec.state(), Rfc2217Codec::State::NEGOTIATING);
    EXPECT_EQ(codec.problem(), "the server did not confirm SET-BAUDRATE");
    // Its modem state and line state before the settings mean nothing yet.
    Feed(codec, Sub(107, "\x30") + Sub(106, "\x08") + kConfirms + "after", t);
    EXPECT_EQ(codec.state(), Rfc2217Codec::State::SETTLED) << codec.problem();
    EXPECT_EQ(codec.problem(), "");
    EXPECT_EQ(codec.takeReplies(), "");
    EXPECT_EQ(t.joined(), std::vector<std::string>{"data after"});
}

TEST(Rfc2217Codec, ServerThatRefusesOrSetsOtherwiseFailsTheOpenSayingWhat) {
    struct Case {
        const char* name;
        int32_t rate;
        std::string server;
        Rfc2217Codec::State state;
        std::string problem;
        // What the tool answers beyond the settings.
        std::string replies;
    };
    const std::string agreed = Verb(DO, BINARY) + Verb(WILL, BINARY) + Verb(DO, COM);
    auto confirmsWith = [](int command, const std::string& value) {
        std::string all = kConfirms;
        const std::string wanted = std::string{IAC, SB, COM, static_cast<char>(command)};
        const size_t at = all.find(wanted);
        const size_t end = all.find(std::string{IAC, SE}, at);
        return all.replace(at, end - at, wanted + value);
    };
    using S = Rfc2217Codec::State;
    const Case cases[] = {
        {"refuses COM-PORT-OPTION", kRate, Verb(DO, BINARY) + Verb(WILL, BINARY) + Verb(DONT, COM),
         S::FAILED, "the server refused COM-PORT-OPTION", ""},
        {"refuses the tool's BINARY", kRate, Verb(DONT, BINARY) + Verb(WILL, BINARY) + Verb(DO, COM),
         S::FAILED, "the server refused BINARY", ""},
        {"sends no BINARY of its own", kRate, Verb(DO, BINARY) + Verb(WONT, BINARY) + Verb(DO, COM),
         S::FAILED, "the server refused BINARY", ""},
        {"answers nothing (a raw server)", kRate, "", S::NEGOTIATING,
         "the server did not answer COM-PORT-OPTION", ""},
        {"agrees to COM-PORT-OPTION alone", kRate, Verb(DO, COM), S::NEGOTIATING,
         "the server did not answer BINARY", ""},
        {"confirms nothing", kRate, agreed, S::NEGOTIATING,
         "the server did not confirm SET-BAUDRATE", ""},
        {"never confirms the rate", kRate,
         agreed + kConfirms.substr(kConfirms.find(Sub(102, "\x08"))), S::NEGOTIATING,
         "the server did not confirm SET-BAUDRATE", ""},
        {"confirms all but the purge", kRate, agreed + kConfirms.substr(0, kConfirms.size() - 7),
         S::NEGOTIATING, "the server did not confirm PURGE-DATA", ""},
        {"confirms another rate", kRate, agreed + confirmsWith(101, Bytes({0, 0, 0xe1, 0})),
         S::FAILED, "the server set its port to 57600 baud, not 115200", ""},
        {"confirms another slow rate", 9600, agreed + confirmsWith(101, Bytes({0, 0, 0x4b, 0})),
         S::FAILED, "the server set its port to 19200 baud, not 9600", ""},
        {"confirms 7 data bits", kRate, agreed + confirmsWith(102, "\x07"), S::FAILED,
         "the server set 7 data bits, not 8", ""},
        {"confirms even parity", kRate, agreed + confirmsWith(103, "\x03"), S::FAILED,
         "the server set parity even, not none", ""},
        {"confirms 2 stop bits", kRate, agreed + confirmsWith(104, "\x02"), S::FAILED,
         "the server set 2 stop bits, not 1", ""},
        {"confirms hardware flow control", kRate, agreed + confirmsWith(105, "\x03"), S::FAILED,
         "the server set flow control hardware, not none", ""},
        // Tolerated: a binary line has no use for GO-AHEAD either way.
        {"refuses SUPPRESS-GO-AHEAD", kRate, agreed + Verb(DONT, SGA) + Verb(WONT, SGA) + kConfirms,
         S::SETTLED, "", ""},
        // Its state of DTR is no answer to the flow control asked for.
        {"tells DTR before the flow control", kRate,
         agreed + Sub(105, "\x08") + kConfirms, S::SETTLED, "", ""},
        // Asked to, the tool declines what it does not speak, and answers
        // nothing to a request for what it does already.
        {"asks for options the tool does not speak", kRate,
         agreed + Verb(DO, '\x18') + Verb(WILL, '\x01') + Verb(WILL, '\x01') + Verb(DO, BINARY) +
             Verb(WILL, BINARY) + Verb(DONT, '\x05') + Verb(WONT, '\x05') + kConfirms,
         S::SETTLED, "", Verb(WONT, '\x18') + Verb(DONT, '\x01') + Verb(DONT, '\x01')},
        // Once settled, an option turned off or a setting changed ends the
        // line as well: its bytes are no longer the machine's.
        {"turns BINARY off once settled", kRate, agreed + kConfirms + Verb(WONT, BINARY),
         S::FAILED, "the server turned off BINARY", Verb(DONT, BINARY)},
        {"changes the rate once settled", kRate,
         agreed + kConfirms + Sub(101, Bytes({0, 0, 0x25, 0x80})), S::FAILED,
         "the server set its port to 9600 baud, not 115200", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rfc2217Codec codec(c.rate);
        codec.start();
        Transcript t;
        Feed(codec, c.server, t);
        std::string replies = codec.takeReplies();
        const size_t settings = replies.find(std::string{IAC, SB, COM});
        if (settings != std::string::npos) {
            const size_t end = replies.rfind(Sub(12, "\x01")) + 7;
            replies.erase(settings, end - settings);
        }
        EXPECT_EQ(codec.state(), c.state);
        EXPECT_EQ(codec.problem(), c.problem);
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(t.entries, std::vector<std::string>());
    }
}

TEST(Rfc2217Codec, EveryFfOfTheDataIsDoubledOnTheWay) {
    struct Case {
        std::string data, wire;
    };
    const Case cases[] = {
        {"", ""},
        {"\xff", "\xff\xff"},
        {"a\xff\xff" "b", "a\xff\xff\xff\xff" "b"},
        {std::string("\x00\xfe\xfd\xfa\xf0", 5), std::string("\x00\xfe\xfd\xfa\xf0", 5)},
    };
    for (const Case& c : cases) EXPECT_EQ(Rfc2217Codec::encode(c.data), c.wire);
    // A block frame with 0xFF at each of its places in turn: one byte more
    // on the wire, and the codec reads it back as it was.
    std::string frame = "\x01\x05\xfa";
    while (frame.size() < 133) frame += static_cast<char>(frame.size() * 7 % 251);
    for (size_t at = 0; at < frame.size(); ++at) {
        std::string f = frame;
        f[at] = IAC;
        const std::string wire = Rfc2217Codec::encode(f);
        ASSERT_EQ(wire.size(), f.size() + 1) << at;
        Transcript t;
        Rfc2217Codec codec = Settled(t);
        Feed(codec, wire, t);
        EXPECT_EQ(t.joined(), std::vector<std::string>{"data " + f}) << at;
    }
}

// The server's bytes after the open, with every kind of command among the
// data, read whole, cut in two at each of their boundaries, and a byte at a
// time: the listener hears the same.
TEST(Rfc2217Codec, CommandsAreReadAcrossEveryCutOfTheServersBytes) {
    const std::string stream =
        std::string("\x06", 1) + IAC + IAC + "A" +     // an answer with 0xFF in it
        std::string{IAC, '\xf1'} +                     // NOP
        std::string{IAC, '\xf9'} +                     // GO-AHEAD
        Sub(107, std::string{IAC, IAC}) +              // the modem state, 0xFF
        "M" + Sub(106, "\x08") + "?" +                 // a framing error and its byte
        Sub(101, Bytes({0x00, 0x01, 0xc2, 0x00})) +    // the rate again, as set
        Verb(WILL, '\x01') +                           // an offer to refuse
        std::string{IAC, SB, '\x18', 'x', IAC, SE} +   // another option's subnegotiation
        Sub(106, "\x10") + std::string("\x00", 1) +    // a break
        IAC + IAC;
    const std::vector<std::string> heard = {
        "data \x06\xff" "A" "M", State(1, 8), "data ?", State(0, 16),
        std::string("data \x00\xff", 7)};
    auto check = [&](const std::vector<std::string>& reads, const std::string& how) {
        Transcript t;
        Rfc2217Codec codec = Settled(t);
        for (const std::string& r : reads) Feed(codec, r, t);
        EXPECT_EQ(t.joined(), heard) << how;
        EXPECT_EQ(codec.state(), Rfc2217Codec::State::SETTLED) << how;
        EXPECT_EQ(codec.takeReplies(), Verb(DONT, '\x01')) << how;
    };
    check({stream}, "whole");
    for (size_t cut = 1; cut < stream.size(); ++cut)
        check({stream.substr(0, cut), stream.substr(cut)}, "cut at " + std::to_string(cut));
    std::vector<std::string> single;
    for (char c : stream) single.push_back(std::string(1, c));
    check(single, "a byte at a time");

    // The negotiation too: the greeting and the confirmations cut anywhere
    // settle the same way.
    const std::string negotiation = kAgrees + kConfirms;
    for (size_t cut = 0; cut <= negotiation.size(); ++cut) {
        Rfc2217Codec codec(kRate);
        codec.start();
        Transcript t;
        Feed(codec, negotiation.substr(0, cut), t);
        Feed(codec, negotiation.substr(cut) + "x", t);
        EXPECT_EQ(codec.state(), Rfc2217Codec::State::SETTLED) << cut;
        EXPECT_EQ(codec.takeReplies(), kSettings) << cut;
        EXPECT_EQ(t.joined(), std::vector<std::string>{"data x"}) << cut;
    }
}

TEST(Rfc2217Codec, LineStateErrorsReachTheListenerAsAComPortsFlags) {
    struct Case {
        const char* name;
        int state;
        // The listener's call, or none.
        std::vector<std::string> heard;
    };
    // A character's error comes with the bytes it spoilt (an input queue);
    // a break without.
    const Case cases[] = {
        {"overrun", 0x02, {State(1, 0x0002)}},
        {"parity", 0x04, {State(1, 0x0004)}},
        {"framing", 0x08, {State(1, 0x0008)}},
        {"break", 0x10, {State(0, 0x0010)}},
        {"framing and break", 0x18, {State(0, 0x0018)}},
        {"every error with data ready", 0x1f, {State(0, 0x001e)}},
        {"parity and overrun", 0x06, {State(1, 0x0006)}},
        {"data ready alone", 0x01, {}},
        {"transmitter empty", 0x60, {}},
        {"time-out", 0x80, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript t;
        Rfc2217Codec codec = Settled(t);
        Feed(codec, "before" + Sub(106, std::string(1, static_cast<char>(c.state))) + "after", t);
        std::vector<std::string> heard = {"data before"};
        heard.insert(heard.end(), c.heard.begin(), c.heard.end());
        if (c.heard.empty())
            heard.back() += "after";
        else
            heard.push_back("data after");
        EXPECT_EQ(t.joined(), heard);
    }
}

TEST(Rfc2217Codec, PurgeDropsEverythingTheServerSentBeforeItConfirms) {
    const std::string purgeConfirmed = Sub(112, "\x01");
    struct Case {
        const char* name;
        int purges;
        std::string server;
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        {"the answer after the confirmation", 1, "stale" + purgeConfirmed + "answer",
         {"data answer"}},
        {"the confirmation in the middle of a data run", 1,
         std::string("\xff\xff", 2) + "old" + purgeConfirmed + std::string("\xff\xff", 2) + "new",
         {"data \xffnew"}},
        {"two purges, two confirmations", 2,
         "a" + purgeConfirmed + "b" + purgeConfirmed + "c", {"data c"}},
        // A character's error goes with the bytes dropped; a break stands.
        {"errors in the dropped stretch", 1,
         Sub(106, "\x08") + "x" + Sub(106, "\x10") + purgeConfirmed + "y",
         {State(0, 0x10), "data y"}},
        // Another command's answer is no confirmation of the purge.
        {"an answer that is not the purge's", 1,
         "a" + Sub(101, Bytes({0, 1, 0xc2, 0})) + Sub(112, "\x02") + "b" + purgeConfirmed + "c",
         {"data c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript t;
        Rfc2217Codec codec = Settled(t);
        Feed(codec, "kept", t);
        for (int i = 0; i < c.purges; ++i)
            EXPECT_EQ(codec.purge(), Sub(12, "\x01"));
        for (char b : c.server) Feed(codec, std::string(1, b), t);
        std::vector<std::string> heard = {"data kept"};
        heard.insert(heard.end(), c.heard.begin(), c.heard.end());
        EXPECT_EQ(t.joined(), Joined(heard));
    }
}

// A listener that purges from within the hand-over of the bytes: what
// follows them in the same read came before the purge.
TEST(Rfc2217Codec, PurgeFromTheListenerDropsTheRestOfTheRead) {
    class Purging : public Transcript {
    public:
        void onLinkData(const uint8_t* bytes, int32_t count) override {
            Transcript::onLinkData(bytes, count);
            if (codec && !purged) {
                purged = true;
                codec->purge();
            }
        }
        Rfc2217Codec* codec = nullptr;
        bool purged = false;
    };
    Purging t;
    Rfc2217Codec codec = Settled(t);
    t.codec = &codec;
    // The framing error hands the bytes before it over, and the listener
    // purges: the error itself and the rest until the confirmation are the
    // purge's.
    Feed(codec, "first" + Sub(106, "\x08") + "stale" + Sub(112, "\x01") + "fresh", t);
    EXPECT_EQ(t.entries, (std::vector<std::string>{"data first", "data fresh"}));
}

}  // namespace
}  // namespace mub

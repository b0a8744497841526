// Rfc2217SerialLine against RFC 2217 servers of the test's own on the
// loopback (tests/serial/loopback_server.h), for what a real server does
// not do on demand: refuse the option, never confirm the rate, confirm
// another, tell every line error, cut its replies anywhere, and carry 0xFF
// in every place of a frame and of an answer. The servers' side of Telnet
// is written here from the option's description, apart from the line's.
// The same program runs natively and under Wine.
#ifdef _WIN32
#include "tests/support/end_on_crash_win.h"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "serial/rfc2217_line.h"
#include "tests/serial/loopback_server.h"

namespace mub {
namespace {

using namespace test;

const char IAC = '\xff';
const char WILL = '\xfb', WONT = '\xfc', DO = '\xfd', DONT = '\xfe', SB = '\xfa', SE = '\xf0';
const char BINARY = 0, SGA = 3, COM = 44;

std::string Verb(char verb, char option) { return {IAC, verb, option}; }
std::string Doubled(const std::string& data) {
    std::string out;
    for (char c : data) {
        out += c;
        if (c == IAC) out += c;
    }
    return out;
}
std::string Sub(int command, const std::string& value) {
    return std::string{IAC, SB, COM, static_cast<char>(command)} + Doubled(value) +
           std::string{IAC, SE};
}
std::string Rate(uint32_t rate) {
    return {static_cast<char>(rate >> 24), static_cast<char>(rate >> 16),
            static_cast<char>(rate >> 8), static_cast<char>(rate)};
}

// The tool's bytes as a server reads them: the data with 0xFF undoubled,
// the option requests and the COM-PORT-OPTION subnegotiations (command and
// value), each in order.
struct ClientBytes {
    std::string data;
    std::vector<std::string> verbs;
    std::vector<std::string> subs;
};
ClientBytes Parse(const std::string& wire) {
    ClientBytes out;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] != IAC) {
            out.data += wire[i];
            continue;
        }
        if (i + 1 >= wire.size()) break;
        const char c = wire[++i];
        if (c == IAC) {
            out.data += IAC;
        } else if (c == WILL || c == WONT || c == DO || c == DONT) {
            if (i + 1 < wire.size()) out.verbs.push_back({IAC, c, wire[++i]});
        } else if (c == SB) {
            std::string sub;
            for (++i; i + 1 < wire.size() && !(wire[i] == IAC && wire[i + 1] == SE); ++i) {
                if (wire[i] == IAC) ++i;
                sub += wire[i];
            }
            ++i;
            if (!sub.empty() && sub[0] == COM) out.subs.push_back(sub.substr(1));
        }
    }
    return out;
}

// The tool's settings as a server must receive them, after its offers.
std::vector<std::string> SettingsFor(uint32_t rate) {
    return {"\x01" + Rate(rate), "\x02\x08", "\x03\x01", "\x04\x01", "\x05\x01", "\x0a\x1e",
            "\x0c\x01"};
}
const std::string kPurgeRequest = Sub(12, "\x01");
const std::string kPurgeConfirmed = Sub(112, "\x01");

// How a test's server answers the tool's negotiation.
struct Answering {
    // Its agreement to the tool's offers, sent once the tool has offered
    // COM-PORT-OPTION.
    std::string agreement = Verb(DO, BINARY) + Verb(WILL, BINARY) + Verb(DO, SGA) +
                            Verb(WILL, SGA) + Verb(DO, COM);
    // Each setting's answer from the tool's request ("\x01" + rate ...):
    // the same value by default, as a server that takes it; empty for none.
    std::function<std::string(const std::string& request)> answer = [](const std::string& r) {
        return Sub(100 + r[0], r.substr(1));
    };
    // Where the answers are cut in two, with a pause between.
    size_t cut = std::string::npos;
    // Data the server sends as it accepts, before the tool's offers.
    std::string before = "held before the open";
};

// Plays a server's side of the negotiation; false when the client went
// away on the way.
bool Negotiate(TestServer& server, Socket s, const Answering& a) {
    if (!server.sendAll(s, a.before)) return false;
    if (!server.receiveUntil(s, Verb(WILL, COM))) return false;
    if (!server.sendAll(s, a.agreement)) return false;
    if (a.agreement.find(Verb(DO, COM)) == std::string::npos) return true;
    if (!server.receiveUntil(s, kPurgeRequest)) return false;
    std::string answers;
    for (const std::string& request : Parse(server.received()).subs)
        if (request[0] != '\x0a') answers += a.answer(request);
    if (a.cut >= answers.size()) return server.sendAll(s, answers);
    if (!server.sendAll(s, answers.substr(0, a.cut))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server.sendAll(s, answers.substr(a.cut));
}

// Reads until the client ends the connection.
void DrainUntilEnd(TestServer& server, Socket s) {
    while (server.receive(s, SIZE_MAX) > 0) {
    }
}

std::string Where(const TestServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

TEST(Rfc2217SerialLine, OpensOnceTheServerHasSetItsPortAsAsked) {
    for (int32_t rate : {115200, 9600, 4800}) {
        SCOPED_TRACE(rate);
        TestServer server("127.0.0.1", [](TestServer& t, Socket s) {
            if (Negotiate(t, s, Answering())) DrainUntilEnd(t, s);
        });
        Rfc2217SerialLine line("127.0.0.1", server.port());
        Recorder recorder;
        ASSERT_TRUE(line.open(7, rate, recorder)) << ::testing::PrintToString(recorder.errors());
        EXPECT_TRUE(line.isOpen());
        const std::string sent = std::string("x\xffy\xff\xff", 5);
        // The server has taken in the whole negotiation, the last request
        // of which it answered.
        const size_t asked = server.received().size();
        EXPECT_TRUE(line.send(sent));
        EXPECT_TRUE(server.waitForReceived(asked + Doubled(sent).size()));
        CloseWithinPromptBound(line, recorder, "settled");
        EXPECT_TRUE(server.waitForEnded(1));
        const ClientBytes client = Parse(server.received());
        EXPECT_EQ(client.verbs, (std::vector<std::string>{Verb(WILL, BINARY), Verb(DO, BINARY),
                                                          Verb(WILL, SGA), Verb(DO, SGA),
                                                          Verb(WILL, COM)}));
        EXPECT_EQ(client.subs, SettingsFor(static_cast<uint32_t>(rate)));
        EXPECT_EQ(client.data, sent);
        // What the server sent before the open is nobody's.
        EXPECT_EQ(recorder.data(), "");
        EXPECT_EQ(recorder.errors(), std::vector<std::string>());
        EXPECT_EQ(recorder.late(), 0);
    }
}

// Each cut of the server's answers into two reads, a pause between: the
// line settles the same.
TEST(Rfc2217SerialLine, AnswersCutAtEveryByteOpenTheLineAlike) {
    std::string all;
    for (const std::string& request : SettingsFor(115200))
        if (request[0] != '\x0a') all += Sub(100 + request[0], request.substr(1));
    for (size_t cut = 1; cut < all.size(); ++cut) {
        SCOPED_TRACE(cut);
        Answering a;
        a.cut = cut;
        TestServer server("127.0.0.1", [&](TestServer& t, Socket s) {
            if (!Negotiate(t, s, a)) return;
            // The first answer after the open, cut at the same place of a
            // line state's notification where it can be.
            const std::string answer = Sub(106, "\x08") + "\x06" + Doubled("\xff") + Sub(107, "\x30");
            const size_t at = cut % answer.size();
            t.sendAll(s, answer.substr(0, at));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            t.sendAll(s, answer.substr(at));
            DrainUntilEnd(t, s);
        });
        Rfc2217SerialLine line("127.0.0.1", server.port());
        Recorder recorder;
        recorder.expectLineStates();
        ASSERT_TRUE(line.open(0, 115200, recorder)) << ::testing::PrintToString(recorder.errors());
        EXPECT_TRUE(recorder.waitForData(2));
        CloseWithinPromptBound(line, recorder, "cut");
        EXPECT_EQ(recorder.data(), "\x06\xff");
        EXPECT_EQ(recorder.states(), (std::vector<Recorder::LineState>{{0, 1, 0x0008}}));
        EXPECT_EQ(recorder.errors(), std::vector<std::string>());
    }
}

TEST(Rfc2217SerialLine, FailedOpenSaysWhatTheServerRefusedOrLeftUnanswered) {
    struct Case {
        const char* name;
        Answering answering;
        // Whether the server ends the connection itself after the offers.
        bool hangsUp;
        std::string text;
    };
    auto answering = [](std::function<void(Answering&)> change) {
        Answering a;
        change(a);
        return a;
    };
    const Case cases[] = {
        {"refuses COM-PORT-OPTION",
         answering([](Answering& a) {
             a.agreement = Verb(DO, BINARY) + Verb(WILL, BINARY) + Verb(DONT, COM);
         }),
         false, ": the server refused COM-PORT-OPTION"},
        {"refuses BINARY",
         answering([](Answering& a) { a.agreement = Verb(DONT, BINARY) + Verb(DO, COM); }), false,
         ": the server refused BINARY"},
        {"confirms another rate",
         answering([](Answering& a) {
             a.answer = [](const std::string& r) {
                 return Sub(100 + r[0], r[0] == 1 ? Rate(57600) : r.substr(1));
             };
         }),
         false, ": the server set its port to 57600 baud, not 115200"},
        {"never confirms the rate",
         answering([](Answering& a) {
             a.answer = [](const std::string& r) {
                 return r[0] == 1 ? std::string() : Sub(100 + r[0], r.substr(1));
             };
         }),
         false, ": the server did not confirm SET-BAUDRATE within 2 s"},
        {"answers nothing, as a raw server", answering([](Answering& a) { a.agreement = ""; }),
         false, ": the server did not answer COM-PORT-OPTION within 2 s"},
        {"ends the connection in the negotiation", Answering(), true,
         ": connection closed by the server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server("127.0.0.1", [&](TestServer& t, Socket s) {
            if (c.hangsUp) {
                t.receiveUntil(s, Verb(WILL, COM));
                return;
            }
            if (Negotiate(t, s, c.answering)) DrainUntilEnd(t, s);
        });
        Rfc2217SerialLine line("127.0.0.1", server.port());
        Recorder recorder;
        bool opened = true;
        {
            Watchdog watchdog(std::string("open ") + c.name, kHangMs);
            opened = line.open(0, 115200, recorder);
        }
        EXPECT_FALSE(opened);
        EXPECT_FALSE(line.isOpen());
        EXPECT_FALSE(line.send("x"));
        EXPECT_EQ(recorder.errors(), std::vector<std::string>{Where(server) + c.text});
        EXPECT_EQ(recorder.data(), "");
        // The line let the connection go.
        if (!c.hangsUp) {
            EXPECT_TRUE(server.waitForEnded(1));
        }
        line.close();
        EXPECT_EQ(recorder.late(), 0);
    }
}

// A block frame with 0xFF in each of its places in turn, and the server's
// answer with 0xFF in the place mirrored: each goes through whole.
TEST(Rfc2217SerialLine, FfGoesBothWaysInEveryPlaceOfAFrameAndOfAnAnswer) {
    constexpr size_t kFrame = 133;
    auto frameWithFfAt = [](size_t at) {
        std::string f(kFrame, '\0');
        for (size_t i = 0; i < kFrame; ++i) f[i] = static_cast<char>(i * 7 % 251);
        f[at] = IAC;
        return f;
    };
    auto answerTo = [](const std::string& frame) { return std::string(frame.rbegin(), frame.rend()); };
    TestServer server("127.0.0.1", [&](TestServer& t, Socket s) {
        if (!Negotiate(t, s, Answering())) return;
        const size_t opened = t.received().size();
        for (size_t answered = 0;;) {
            const std::string data = Parse(t.received().substr(opened)).data;
            if (data.size() >= (answered + 1) * kFrame) {
                t.sendAll(s, Doubled(answerTo(data.substr(answered * kFrame, kFrame))));
                ++answered;
                continue;
            }
            if (t.receive(s, SIZE_MAX) <= 0) return;
        }
    });
    Rfc2217SerialLine line("127.0.0.1", server.port());
    Recorder recorder;
    ASSERT_TRUE(line.open(0, 115200, recorder)) << ::testing::PrintToString(recorder.errors());
    std::string sent, answers;
    for (size_t at = 0; at < kFrame; ++at) {
        const std::string frame = frameWithFfAt(at);
        ASSERT_TRUE(line.send(frame)) << at;
        sent += frame;
        answers += answerTo(frame);
        ASSERT_TRUE(recorder.waitForData(answers.size())) << at;
    }
    CloseWithinPromptBound(line, recorder, "frames");
    EXPECT_TRUE(recorder.data() == answers);
    const std::string received = Parse(server.received()).data;
    EXPECT_TRUE(received.substr(received.size() - sent.size()) == sent);
    EXPECT_EQ(recorder.errors(), std::vector<std::string>());
}

TEST(Rfc2217SerialLine, LineErrorsReachTheListenerInOrderAmongTheData) {
    // A character's error with the bytes it came with, a break alone.
    const std::string told = "a" + Sub(106, "\x08") + "b" + Sub(106, "\x04") + "c" +
                             Sub(106, "\x02") + "d" + Sub(106, "\x01") + Sub(106, "\x10") + "e";
    TestServer server("127.0.0.1", [&](TestServer& t, Socket s) {
        if (!Negotiate(t, s, Answering())) return;
        t.sendAll(s, told);
        DrainUntilEnd(t, s);
    });
    Rfc2217SerialLine line("127.0.0.1", server.port());
    Recorder recorder;
    recorder.expectLineStates();
    ASSERT_TRUE(line.open(0, 115200, recorder));
    EXPECT_TRUE(recorder.waitForData(5));
    CloseWithinPromptBound(line, recorder, "line errors");
    EXPECT_EQ(recorder.data(), "abcde");
    EXPECT_EQ(recorder.states(), (std::vector<Recorder::LineState>{
                                     {1, 1, RFC2217_LINE_FRAMING},
                                     {2, 1, RFC2217_LINE_PARITY},
                                     {3, 1, RFC2217_LINE_OVERRUN},
                                     {4, 0, RFC2217_LINE_BREAK},
                                 }));
    EXPECT_EQ(recorder.late(), 0);
}

// The server gets the purge before what follows it, and everything it sent
// before its confirmation is dropped, also what it sent after the tool's
// purge had gone.
TEST(Rfc2217SerialLine, PurgeReachesTheServerAndDropsWhatItSentBeforeConfirming) {
    TestServer server("127.0.0.1", [&](TestServer& t, Socket s) {
        if (!Negotiate(t, s, Answering())) return;
        const size_t opened = t.received().size();
        t.sendAll(s, "stale, handed over");
        for (;;) {
            const std::string since = t.received().substr(opened);
            if (since.find(kPurgeRequest) != std::string::npos) break;
            if (t.receive(s, SIZE_MAX) <= 0) return;
        }
        t.sendAll(s, "stale, sent after the purge's request" + kPurgeConfirmed + "fresh");
        DrainUntilEnd(t, s);
    });
    Rfc2217SerialLine line("127.0.0.1", server.port());
    Recorder recorder;
    ASSERT_TRUE(line.open(0, 115200, recorder));
    ASSERT_TRUE(recorder.waitForData(18));
    const size_t before = server.received().size();
    line.purgeInput();
    EXPECT_TRUE(line.send("next"));
    EXPECT_TRUE(recorder.waitForTail("fresh"));
    EXPECT_TRUE(server.waitForReceived(before + kPurgeRequest.size() + 4));
    CloseWithinPromptBound(line, recorder, "purge");
    EXPECT_EQ(recorder.data(), "stale, handed overfresh");
    EXPECT_EQ(server.received().substr(before), kPurgeRequest + "next");
    EXPECT_EQ(recorder.errors(), std::vector<std::string>());
}

TEST(Rfc2217SerialLine, ServerThatTurnsAnOptionOffOrHangsUpLaterIsReportedOnce) {
    struct Case {
        const char* name;
        std::string later;
        bool hangsUp;
        std::string text;
    };
    const Case cases[] = {
        {"turns BINARY off", Verb(WONT, BINARY), false, ": the server turned off BINARY"},
        {"sets another rate", Sub(101, Rate(9600)), false,
         ": the server set its port to 9600 baud, not 115200"},
        {"ends the connection", "", true, ": connection closed by the server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server("127.0.0.1", [&](TestServer& t, Socket s) {
            if (!Negotiate(t, s, Answering())) return;
            t.sendAll(s, "ok" + c.later + "lost");
            if (!c.hangsUp) DrainUntilEnd(t, s);
        });
        Rfc2217SerialLine line("127.0.0.1", server.port());
        Recorder recorder;
        ASSERT_TRUE(line.open(0, 115200, recorder));
        ASSERT_TRUE(recorder.waitForError());
        EXPECT_TRUE(line.isOpen());
        EXPECT_FALSE(line.send("more"));
        CloseWithinPromptBound(line, recorder, c.name);
        EXPECT_EQ(recorder.errors(), std::vector<std::string>{Where(server) + c.text});
        EXPECT_EQ(recorder.data(), c.hangsUp ? "oklost" : "ok");
        EXPECT_EQ(recorder.late(), 0);
    }
}

}  // namespace
}  // namespace mub

// SerialPort's listening thread on its usual path, where event waits
// complete and the queued bytes are then read, as on a COM port under
// Windows. A pseudo-terminal under Wine fails every event wait, so against
// the pairs of serial_port_test the thread only ever takes its pause; here
// a scripted port (scripted_port.h) stands in for the port, and the test
// thread plays the line, one table row a case. Then the bounds of what
// waits on the driver besides: a send whose write the driver holds, and a
// close whose thread the driver holds in a call.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "tests/serial/scripted_port.h"
#include "tests/serial/watchdog.h"
#include "tests/support/end_on_crash_win.h"

namespace mub {
namespace {

constexpr int kDeadlineMs = 20000;
constexpr int32_t kPortNumber = 3;

// What the handlers of one open saw.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;
    std::vector<int32_t> events;
    std::vector<uint32_t> errorWords;
    // For each error word: whether it came after a count of bytes that the
    // data handler had not had yet, which it came beside.
    std::vector<bool> besideBytes;
    std::vector<std::string> texts;
    // Data calls with more bytes than the input-queue count announced just
    // before them, line-state calls without exactly one value, and calls
    // of any handler once close has returned.
    int overdelivered = 0;
    int malformed = 0;
    int late = 0;
    uint32_t announced = 0;
    bool closed = false;
    // While armed, the first data call with bytes blocks until released.
    bool holdArmed = false;
    bool held = false;
    bool released = false;

    template <typename Pred>
    bool waitUntil(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), pred);
    }

    static Recorder& Of(void* context) { return *static_cast<Recorder*>(context); }

    static void OnData(void* context, const uint8_t* bytes, int32_t count) {
        Recorder& r = Of(context);
        std::unique_lock<std::mutex> lock(r.mutex);
        if (r.closed) ++r.late;
        r.data.append(reinterpret_cast<const char*>(bytes), count);
        if (static_cast<uint32_t>(count) > r.announced) ++r.overdelivered;
        r.announced = 0;
        r.changed.notify_all();
        if (r.holdArmed && count > 0) {
            r.holdArmed = false;
            r.held = true;
            r.changed.notify_all();
            // Bounded, so that a failing case cannot hold close for ever.
            r.changed.wait_for(lock, std::chrono::milliseconds(kDeadlineMs),
                               [&] { return r.released; });
        }
    }
    static void OnEvent(void* context, int32_t code) {
        Recorder& r = Of(context);
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.closed) ++r.late;
        r.events.push_back(code);
        r.changed.notify_all();
    }
    static void OnLineState(void* context, uint32_t out, uint32_t in, uint32_t errors,
                            uint32_t status) {
        Recorder& r = Of(context);
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.closed) ++r.late;
        if ((out != 0) + (in != 0) + (errors != 0) + (status != 0) != 1) ++r.malformed;
        if (in != 0) r.announced = in;
        if (errors != 0) {
            r.errorWords.push_back(errors);
            r.besideBytes.push_back(r.announced != 0);
        }
        r.changed.notify_all();
    }
    static void OnError(void* context, const std::string& text) {
        Recorder& r = Of(context);
        std::lock_guard<std::mutex> lock(r.mutex);
        r.texts.push_back(text);
    }
};

enum class Do {
    AwaitWait,       // until the thread's event wait pends
    AwaitRead,       // until a read of the thread's pends
    Arrive,          // text: bytes reach the port, with EV_RXCHAR
    QueueQuietly,    // text: bytes queued, the wait not yet completed
    AwaitData,       // number: until the data handler has had that many bytes
    LineError,       // number: CE_... flags, with EV_ERR
    ArriveSpoilt,    // text and number: bytes with CE_... flags
    Raise,           // number: EV_... events
    Lines,           // number: MS_..._ON lines from now on
    Hold,            // the thread's next data call with bytes stays in the handler
    AwaitHeld,
    Release,
    PurgeInput,      // the port's purge, both flags, as the link calls it
    DropAtNextRead,  // a purge comes between the thread's count and its read
};

struct Step {
    Do what;
    const char* text = "";
    DWORD number = 0;
};

Step Wait() { return {Do::AwaitWait}; }
Step ReadPends() { return {Do::AwaitRead}; }
Step Arrive(const char* bytes) { return {Do::Arrive, bytes}; }
Step Quietly(const char* bytes) { return {Do::QueueQuietly, bytes}; }
Step Data(DWORD count) { return {Do::AwaitData, "", count}; }
Step Error(DWORD flags) { return {Do::LineError, "", flags}; }
Step Spoilt(const char* bytes, DWORD flags) { return {Do::ArriveSpoilt, bytes, flags}; }
Step Raise(DWORD events) { return {Do::Raise, "", events}; }
Step Lines(DWORD lines) { return {Do::Lines, "", lines}; }
Step Hold() { return {Do::Hold}; }
Step Held() { return {Do::AwaitHeld}; }
Step Release() { return {Do::Release}; }
Step Purge() { return {Do::PurgeInput}; }
Step Drop() { return {Do::DropAtNextRead}; }

struct Case {
    const char* name;
    ScriptedPort::Behaviour port;
    int32_t readIntervalTimeout;  // settings field 6; 0 keeps reads that return at once
    const char* beforeOpen;       // bytes queued before open
    std::vector<Step> steps;      // then close
    const char* delivered;
    std::vector<uint32_t> errorWords;
    std::vector<int32_t> events;
    bool givesUp;  // an operation that close cut short never completes
    // Where a row says: whether each error word came beside bytes.
    std::vector<bool> besideBytes = {};
};

ScriptedPort::Behaviour Windows() { return {}; }
ScriptedPort::Behaviour ReadsPend() {
    ScriptedPort::Behaviour b;
    b.readsPend = true;
    return b;
}
ScriptedPort::Behaviour MaskLeavesWait(bool cancelCompletes) {
    ScriptedPort::Behaviour b;
    b.maskEndsWait = false;
    b.cancelCompletes = cancelCompletes;
    return b;
}
ScriptedPort::Behaviour CancelNeverCompletes() {
    ScriptedPort::Behaviour b;
    b.cancelCompletes = false;
    return b;
}
// A pseudo-terminal under Wine: no modem lines, so a wait for their events
// fails at once, or (EV_RXCHAR alone) pends and then fails.
ScriptedPort::Behaviour WineWaits(bool afterPending, bool cancelCompletes = true) {
    ScriptedPort::Behaviour b;
    b.waitFailure = afterPending ? ERROR_GEN_FAILURE : ERROR_NOT_SUPPORTED;
    b.failureAfterPending = afterPending;
    b.cancelCompletes = cancelCompletes;
    return b;
}

const Case kCases[] = {
    {"bytes of several events come once each and in order", Windows(), 0, "",
     {Wait(), Arrive("one"), Data(3), Wait(), Arrive("two"), Data(6), Wait(), Arrive("three"),
      Data(11)},
     "onetwothree", {}, {}, false},
    {"reads that complete later than they start deliver the same", ReadsPend(), 0, "",
     {Wait(), Arrive("one"), Data(3), Wait(), Arrive("two"), Data(6), Arrive("three"), Data(11)},
     "onetwothree", {}, {}, false},
    {"bytes that come while the handler runs follow in the next cycle", Windows(), 0, "",
     {Hold(), Wait(), Arrive("first"), Held(), Arrive("second"), Arrive("third"), Release(),
      Data(16), Wait()},
     "firstsecondthird", {}, {}, false},
    {"open discards what the port held before it", Windows(), 0, "stale",
     {Wait(), Arrive("fresh"), Data(5)}, "fresh", {}, {}, false},
    {"a purge drops what is queued and not yet read, later bytes come in order", Windows(), 0, "",
     {Hold(), Wait(), Arrive("kept"), Held(), Arrive("dropped"), Purge(), Release(), Wait(),
      Arrive("after"), Data(9)},
     "keptafter", {}, {}, false},
    {"close ends a pending wait and delivers what was queued before it", Windows(), 0, "",
     {Wait(), Arrive("first"), Data(5), Wait(), Quietly("last")}, "firstlast", {}, {}, false},
    {"close cancels a wait that the empty mask leaves pending", MaskLeavesWait(true), 0, "",
     {Wait(), Arrive("first"), Data(5), Wait(), Quietly("last")}, "firstlast", {}, {}, false},
    {"close gives up a wait whose cancel never completes, and still delivers",
     MaskLeavesWait(false), 0, "", {Wait(), Arrive("first"), Data(5), Wait(), Quietly("last")},
     "firstlast", {}, {}, true},
    {"close ends a read that waits for more", Windows(), 50, "",
     {Wait(), Drop(), Arrive("lost"), ReadPends()}, "", {}, {}, false},
    {"close gives up a read that waits for more and whose cancel never completes",
     CancelNeverCompletes(), 50, "", {Wait(), Drop(), Arrive("lost"), ReadPends()}, "", {}, {},
     true},
    {"a framing error reaches the line-state handler", Windows(), 0, "",
     {Wait(), Error(CE_FRAME), Wait(), Arrive("ok"), Data(2)}, "ok", {CE_FRAME},
     {SERIAL_EVENT_ERROR}, false, {false}},
    // After the count of the bytes it came with, before the bytes.
    {"a framing error that comes with its byte reaches the handler too", Windows(), 0, "",
     {Wait(), Spoilt("ok", CE_FRAME), Data(2), Wait()}, "ok", {CE_FRAME}, {SERIAL_EVENT_ERROR},
     false, {true}},
    {"an overrun reaches the line-state handler", Windows(), 0, "",
     {Wait(), Error(CE_OVERRUN), Wait(), Arrive("ok"), Data(2)}, "ok", {CE_OVERRUN},
     {SERIAL_EVENT_ERROR}, false, {false}},
    {"line events carry the state their line is in now", Windows(), 0, "",
     {Lines(MS_CTS_ON), Wait(), Raise(EV_TXEMPTY | EV_CTS | EV_DSR | EV_RING | EV_BREAK), Wait()},
     "", {},
     {SERIAL_EVENT_TX_EMPTY, SERIAL_EVENT_CTS_ON, SERIAL_EVENT_DSR_OFF, SERIAL_EVENT_BREAK},
     false},
    {"line events carry the state their line is in now, other lines", Windows(), 0, "",
     {Lines(MS_RLSD_ON | MS_RING_ON), Wait(), Raise(EV_CTS | EV_RLSD | EV_RING), Wait()}, "", {},
     {SERIAL_EVENT_CTS_OFF, SERIAL_EVENT_RLSD_ON, SERIAL_EVENT_RING}, false},
    {"a wait that fails at once takes the one-byte read", WineWaits(false), 0, "",
     {ReadPends(), Arrive("w"), Data(1), ReadPends(), Arrive("ine"), Data(4)}, "wine", {}, {},
     false},
    {"a wait that pends and then fails takes the one-byte read", WineWaits(true), 0, "",
     {Wait(), Arrive("x"), Data(1), Wait(), Arrive("yz"), Data(3)}, "xyz", {}, {}, false},
    {"close gives up a one-byte read whose cancel never completes", WineWaits(false, false), 0,
     "", {ReadPends()}, "", {}, {}, true},
};

bool SameTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// Runs one step; false when what it waits for did not come.
bool Perform(const Step& step, ScriptedPort& line, SerialPort& port, Recorder& r) {
    switch (step.what) {
    case Do::AwaitWait: return line.awaitWaitPending(kDeadlineMs);
    case Do::AwaitRead: return line.awaitReadPending(kDeadlineMs);
    case Do::Arrive: line.arrive(step.text); return true;
    case Do::QueueQuietly: line.queueQuietly(step.text); return true;
    case Do::AwaitData: return r.waitUntil([&] { return r.data.size() >= step.number; });
    case Do::LineError: line.lineError(step.number); return true;
    case Do::ArriveSpoilt: line.arriveSpoilt(step.text, step.number); return true;
    case Do::Raise: line.raise(step.number); return true;
    case Do::Lines: line.setLines(step.number); return true;
    case Do::Hold: {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.holdArmed = true;
        return true;
    }
    case Do::AwaitHeld: return r.waitUntil([&] { return r.held; });
    case Do::Release: {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.released = true;
        r.changed.notify_all();
        return true;
    }
    case Do::PurgeInput: return port.purge(true, true);
    case Do::DropAtNextRead: line.dropAtNextRead(); return true;
    }
    return false;
}

// A row's name as a test name: its words run together.
std::string CamelName(const char* text) {
    std::string name;
    bool capital = true;
    for (const char* p = text; *p; ++p) {
        const char ch = *p;
        const bool lower = ch >= 'a' && ch <= 'z';
        const bool alnum = lower || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!alnum) {
            capital = true;
            continue;
        }
        name += capital && lower ? static_cast<char>(ch - 'a' + 'A') : ch;
        capital = false;
    }
    return name;
}

std::string TestName(const testing::TestParamInfo<Case>& info) { return CamelName(info.param.name); }

class SerialListening : public testing::TestWithParam<Case> {};

TEST_P(SerialListening, ScriptedCase) {
    const Case& c = GetParam();
    SerialSettings settings;
    settings.readIntervalTimeout = c.readIntervalTimeout;
    SerialSettings forPort = settings;
    DCB none{};
    const COMMTIMEOUTS own = BuildSerialSetup(none, forPort).timeouts;

    Recorder r;
    ScriptedPort line(c.port, own);
    if (*c.beforeOpen) line.arrive(c.beforeOpen);
    int64_t closeMs = 0;
    {
        SerialPort port(line);
        ASSERT_TRUE(port.open(kPortNumber, settings, Recorder::OnData, Recorder::OnEvent,
                              Recorder::OnLineState, Recorder::OnError, &r));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            if (!Perform(c.steps[i], line, port, r)) {
                ADD_FAILURE() << "step " << i << " did not come to pass";
                break;
            }
        }
        // A step that failed may have left the thread in the handler.
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.released = true;
            r.changed.notify_all();
        }
        {
            test::Watchdog watchdog(std::string("close ") + c.name, kDeadlineMs);
            const auto start = std::chrono::steady_clock::now();
            port.close();
            closeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        }
        std::lock_guard<std::mutex> lock(r.mutex);
        r.closed = true;
        EXPECT_FALSE(port.isOpen());
    }

    EXPECT_EQ(r.data, c.delivered);
    EXPECT_EQ(r.errorWords, c.errorWords);
    if (!c.besideBytes.empty()) {
        EXPECT_EQ(r.besideBytes, c.besideBytes);
    }
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.overdelivered, 0);
    EXPECT_EQ(r.malformed, 0);
    EXPECT_EQ(r.late, 0);
    EXPECT_TRUE(r.texts.empty());
    // Bounded whatever the driver does with a cancel; a sound one ends
    // close far sooner.
    EXPECT_LT(closeMs, static_cast<int64_t>(SERIAL_CLOSE_BOUND_MS));
    // Nothing left running but what the thread gave up on, and nothing
    // that a thread on a Windows port must not do.
    EXPECT_EQ(line.running(), 0);
    EXPECT_EQ(line.stuck() > 0, c.givesUp);
    EXPECT_EQ(line.misuse(), 0);
    // An operation given up on keeps its record: should the driver complete
    // it after all, it writes into nothing freed.
    EXPECT_EQ(line.completeStuck(), 0);
    // The one-byte read is the way of a port whose waits fail, and only
    // of that; its time-outs are its own, and the port's come back.
    const std::vector<COMMTIMEOUTS> set = line.timeoutsSet();
    EXPECT_EQ(!set.empty(), c.port.waitFailure != ERROR_SUCCESS);
    EXPECT_EQ(set.size() % 2, 0u);
    for (size_t i = 0; i < set.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 1) {
            EXPECT_TRUE(SameTimeouts(set[i], own));
            continue;
        }
        EXPECT_EQ(set[i].ReadIntervalTimeout, 0u);
        EXPECT_EQ(set[i].ReadTotalTimeoutMultiplier, 0u);
        EXPECT_GT(set[i].ReadTotalTimeoutConstant, 0u);
    }
    EXPECT_TRUE(SameTimeouts(line.timeouts(), own));
}

INSTANTIATE_TEST_SUITE_P(Rows, SerialListening, testing::ValuesIn(kCases), TestName);

// Sends against a driver that takes writes at once, and against ones that
// hold them past the port's write time-outs: the send returns within its
// bound, whatever the driver does with the cancel.
struct SendCase {
    const char* name;
    ScriptedPort::Behaviour port;
    bool sent;
    // The operator's text of a write that came out short, "" for none.
    const char* text;
    bool givesUp;
};

ScriptedPort::Behaviour WritesHang(bool cancelCompletes) {
    ScriptedPort::Behaviour b;
    b.writesHang = true;
    b.cancelCompletes = cancelCompletes;
    return b;
}

const char* const kNoneWritten = "发送串口错误，实际发送：0 字节。";

const SendCase kSends[] = {
    {"a write that the driver takes goes out whole", Windows(), true, "", false},
    {"a write that the driver holds is cancelled at the send's bound", WritesHang(true), false,
     kNoneWritten, false},
    {"a write whose cancel never completes is given up with its record", WritesHang(false),
     false, kNoneWritten, true},
};

std::string SendName(const testing::TestParamInfo<SendCase>& info) {
    return CamelName(info.param.name);
}

class SerialSending : public testing::TestWithParam<SendCase> {};

TEST_P(SerialSending, ScriptedCase) {
    const SendCase& c = GetParam();
    SerialSettings settings;
    // Short write time-outs, so that the send's bound comes soon.
    settings.writeTotalTimeoutMultiplier = 1;
    settings.writeTotalTimeoutConstant = 50;
    SerialSettings forPort = settings;
    DCB none{};
    const COMMTIMEOUTS own = BuildSerialSetup(none, forPort).timeouts;

    Recorder r;
    ScriptedPort line(c.port, own);
    {
        SerialPort port(line);
        ASSERT_TRUE(port.open(kPortNumber, settings, Recorder::OnData, Recorder::OnEvent,
                              Recorder::OnLineState, Recorder::OnError, &r));
        int32_t count = -1;
        bool sent = false;
        {
            test::Watchdog watchdog(std::string("send ") + c.name, kDeadlineMs);
            sent = port.send("frame", &count);
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(count, c.sent ? 5 : -1);
        // A write given up takes its record along: the next send sends
        // nothing and asks the driver for nothing.
        if (c.givesUp) {
            EXPECT_FALSE(port.send("again", &count));
        }
        {
            test::Watchdog watchdog(std::string("close after ") + c.name, kDeadlineMs);
            port.close();
        }
    }
    EXPECT_EQ(line.written(), c.sent ? "frame" : "");
    EXPECT_EQ(r.texts, c.text[0] ? std::vector<std::string>{c.text} : std::vector<std::string>{});
    EXPECT_EQ(line.running(), 0);
    EXPECT_EQ(line.stuck() > 0, c.givesUp);
    EXPECT_EQ(line.misuse(), 0);
    // A write given up on keeps its record and its bytes: should the
    // driver complete it after all, it reads and signals nothing freed.
    EXPECT_EQ(line.completeStuck(), 0);
    if (c.givesUp) {
        EXPECT_EQ(line.written(), "frame");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SerialSending, testing::ValuesIn(kSends), SendName);

TEST(SerialSendBound, TheWriteTimeOutsAndTheCancelledWaitAndNoMore) {
    struct Row {
        DWORD multiplier, constant;
        size_t bytes;
        uint32_t bound;
    };
    const Row rows[] = {
        // The program's own settings and a block frame.
        {100, 1000, 133, 100 * 133 + 1000 + SERIAL_CANCELLED_WAIT_MS},
        {0, 0, 1, SERIAL_CANCELLED_WAIT_MS},
        // Time-outs that add up beyond what a wait can be given: the longest
        // bounded wait there is, never INFINITE.
        {MAXDWORD, MAXDWORD, 1000, INFINITE - 1},
    };
    for (const Row& row : rows) {
        COMMTIMEOUTS t{};
        t.WriteTotalTimeoutMultiplier = row.multiplier;
        t.WriteTotalTimeoutConstant = row.constant;
        EXPECT_EQ(SerialSendBoundMs(t, row.bytes), row.bound) << row.multiplier << " " << row.bytes;
    }
}

// A driver whose ClearCommError never returns holds the listening thread:
// close gives the thread up within its bound, no handler is called after
// it, and the object opens again only once the thread has left.
TEST(SerialClose, GivesUpAThreadThatItsDriverHoldsInACall) {
    SerialSettings settings;
    SerialSettings forPort = settings;
    DCB none{};
    ScriptedPort line(Windows(), BuildSerialSetup(none, forPort).timeouts);
    Recorder r;
    Recorder again;
    SerialPort port(line);
    ASSERT_TRUE(port.open(kPortNumber, settings, Recorder::OnData, Recorder::OnEvent,
                          Recorder::OnLineState, Recorder::OnError, &r));
    ASSERT_TRUE(line.awaitWaitPending(kDeadlineMs));
    line.holdNextClearError();
    line.arrive("late");
    ASSERT_TRUE(line.awaitClearErrorHeld(kDeadlineMs));
    {
        test::Watchdog watchdog("close of a thread held in the driver", kDeadlineMs);
        port.close();
    }
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.closed = true;
    }
    EXPECT_FALSE(port.isOpen());
    // The thread has not left: no new open.
    EXPECT_FALSE(port.open(kPortNumber, settings, Recorder::OnData, Recorder::OnEvent,
                           Recorder::OnLineState, Recorder::OnError, &again));
    EXPECT_EQ(again.texts, std::vector<std::string>{"串口已在监听"});
    // Released, the thread leaves without a word to the handlers, and the
    // object opens and closes as ever.
    line.releaseClearError();
    bool reopened = false;
    {
        test::Watchdog watchdog("open once the thread has left", kDeadlineMs);
        while (!(reopened = port.open(kPortNumber, settings, Recorder::OnData, Recorder::OnEvent,
                                      Recorder::OnLineState, Recorder::OnError, &again)))
            Sleep(10);
    }
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(line.awaitWaitPending(kDeadlineMs));
    line.arrive("fresh");
    EXPECT_TRUE(again.waitUntil([&] { return again.data == "fresh"; }));
    {
        test::Watchdog watchdog("close after the reopen", kDeadlineMs);
        port.close();
    }
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(r.late, 0);
    EXPECT_EQ(line.running(), 0);
    EXPECT_EQ(line.misuse(), 0);
}

}  // namespace
}  // namespace mub

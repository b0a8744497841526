// SerialPort against real pseudo-terminal pairs mapped to COM ports in the
// Wine prefix; the far ends belong to serial_peer.py, which this program
// drives over a loopback connection. run_serial_tests.sh sets it all up:
// COM9, COM10 and COM255 are pairs, COM77 is not mapped at all.
//
// Under Wine a pseudo-terminal has no modem lines: every event wait fails at
// once and the listening thread pauses 20 ms a cycle. Nothing here depends
// on timing finer than that; the long deadlines only bound a failing case.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "tests/support/end_on_crash_win.h"

namespace mub {
namespace {

constexpr int32_t kPortMain = 9;
constexpr int32_t kPortHigh = 10;
constexpr int32_t kPortTop = 255;
constexpr int32_t kPortUnmapped = 77;
constexpr int kDeadlineMs = 20000;

// The stream serial_peer.py writes for a seed.
std::string TestStream(uint32_t seed, size_t count) {
    std::string out(count, '\0');
    uint32_t x = seed & 0x7FFFFFFF;
    for (size_t i = 0; i < count; ++i) {
        x = (x * 1103515245u + 12345u) & 0x7FFFFFFF;
        out[i] = static_cast<char>((x >> 16) & 0xFF);
    }
    return out;
}

// Where two byte strings first differ, for a readable failure.
std::string FirstDifference(const std::string& got, const std::string& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return "equal";
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The peer's control connection (address in MUB_SERIAL_PEER, host:port).
class Peer {
public:
    bool connected() {
        if (socket_ != INVALID_SOCKET) return true;
        const char* address = std::getenv("MUB_SERIAL_PEER");
        if (!address) return false;
        std::string a(address);
        size_t colon = a.find(':');
        if (colon == std::string::npos) return false;
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<u_short>(std::atoi(a.c_str() + colon + 1)));
        to.sin_addr.s_addr = inet_addr(a.substr(0, colon).c_str());
        if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return false;
        socket_ = s;
        return true;
    }

    // One command, its answer without "ok"; false when the peer refused.
    bool command(const std::string& line, std::string* answer = nullptr) {
        if (!connected()) return false;
        std::string out = line + "\n";
        if (::send(socket_, out.data(), static_cast<int>(out.size()), 0) != static_cast<int>(out.size()))
            return false;
        std::string reply;
        for (;;) {
            size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                reply = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                break;
            }
            char buffer[65536];
            int n = ::recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            pending_.append(buffer, n);
        }
        if (reply.compare(0, 2, "ok") != 0) return false;
        if (answer) *answer = reply.size() > 3 ? reply.substr(3) : std::string();
        return true;
    }

    bool write(int32_t port, uint32_t seed, size_t count, size_t chunk = 65536, int gapMs = 0) {
        return command("write " + std::to_string(port) + " " + std::to_string(seed) + " " +
                       std::to_string(count) + " " + std::to_string(chunk) + " " +
                       std::to_string(gapMs));
    }
    // Up to count bytes that reached the peer's end, waiting up to timeoutMs.
    std::string read(int32_t port, size_t count, int timeoutMs = kDeadlineMs) {
        std::string hex;
        if (!command("read " + std::to_string(port) + " " + std::to_string(count) + " " +
                     std::to_string(timeoutMs), &hex))
            return "<peer failed>";
        return FromHex(hex);
    }
    bool mode(int32_t port, const char* m) {
        return command("mode " + std::to_string(port) + " " + m);
    }
    bool clear(int32_t port) { return command("clear " + std::to_string(port)); }

private:
    SOCKET socket_ = INVALID_SOCKET;
    std::string pending_;
};

Peer& ThePeer() {
    static Peer peer;
    return peer;
}

// What the handlers of one open saw.
struct Receiver {
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;
    std::vector<std::string> errors;
    int dataCalls = 0;
    // Data calls whose count differs from the input-queue count announced
    // just before, and line-state calls without exactly one value.
    int mismatchedDeliveries = 0;
    int malformedLineStates = 0;
    uint32_t announced = 0;
    // While armed, the first data call with bytes blocks until opened.
    bool gateArmed = false;
    bool gateReached = false;
    bool gateOpen = false;

    template <typename Pred>
    bool waitUntil(Pred pred, int timeoutMs = kDeadlineMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }
    bool waitForBytes(size_t count, int timeoutMs = kDeadlineMs) {
        return waitUntil([&] { return data.size() >= count; }, timeoutMs);
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }
    std::vector<std::string> reported() {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
    void armGate() {
        std::lock_guard<std::mutex> lock(mutex);
        gateArmed = true;
        gateReached = gateOpen = false;
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = true;
        changed.notify_all();
    }

    static void OnData(void* context, const uint8_t* bytes, int32_t count) {
        Receiver& r = *static_cast<Receiver*>(context);
        std::unique_lock<std::mutex> lock(r.mutex);
        r.data.append(reinterpret_cast<const char*>(bytes), count);
        ++r.dataCalls;
        if (static_cast<uint32_t>(count) != r.announced) ++r.mismatchedDeliveries;
        r.announced = 0;
        r.changed.notify_all();
        if (r.gateArmed && count > 0) {
            r.gateReached = true;
            r.changed.notify_all();
            // Bounded, so that a failing case cannot hold close forever.
            r.changed.wait_for(lock, std::chrono::milliseconds(kDeadlineMs),
                               [&] { return r.gateOpen; });
            r.gateArmed = false;
        }
    }
    static void OnLineState(void* context, uint32_t out, uint32_t in, uint32_t errors,
                            uint32_t status) {
        Receiver& r = *static_cast<Receiver*>(context);
        std::lock_guard<std::mutex> lock(r.mutex);
        if ((out != 0) + (in != 0) + (errors != 0) + (status != 0) != 1) ++r.malformedLineStates;
        if (in != 0) r.announced = in;
    }
    static void OnError(void* context, const std::string& text) {
        Receiver& r = *static_cast<Receiver*>(context);
        std::lock_guard<std::mutex> lock(r.mutex);
        r.errors.push_back(text);
    }
};

// Closes the port before a receiver declared before it goes away, also
// when an assertion leaves the scope early.
class ClosedAtExit {
public:
    explicit ClosedAtExit(SerialPort& port) : port_(port) {}
    ~ClosedAtExit() { port_.close(); }
    ClosedAtExit(const ClosedAtExit&) = delete;
    ClosedAtExit& operator=(const ClosedAtExit&) = delete;

private:
    SerialPort& port_;
};

bool Open(SerialPort& port, int32_t number, Receiver& r, SerialSettings settings = {}) {
    return port.open(number, settings, Receiver::OnData, nullptr, Receiver::OnLineState,
                     Receiver::OnError, &r);
}

// Error texts for a failure message, in UTF-8.
std::string Joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts) {
        int n = MultiByteToWideChar(936, 0, t.data(), static_cast<int>(t.size()), nullptr, 0);
        std::wstring wide(n, L'\0');
        MultiByteToWideChar(936, 0, t.data(), static_cast<int>(t.size()), &wide[0], n);
        int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
        std::string utf8(m, '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, &utf8[0], m, nullptr, nullptr);
        all += "[" + utf8 + "]";
    }
    return all;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// An operation's result and the texts it reported.
template <typename Op>
std::pair<bool, std::vector<std::string>> Reports(Receiver& r, Op op) {
    size_t before = r.reported().size();
    bool result = op();
    std::vector<std::string> all = r.reported();
    return {result, std::vector<std::string>(all.begin() + before, all.end())};
}

// Handles this process holds. Wine's GetProcessHandleCount always reports
// 0, and asking a busy Wine server for the system handle table can bring
// the server down, so there this counts the handle values in use. A handle
// takes the lowest free value, so what leaks stays far below the bound.
long OpenHandles() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
    long inUse = 0;
    for (uintptr_t value = 4; value < 0x2000; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++inUse;
    }
    return inUse;
}

long ThreadsOfThisProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    long n = 0;
    if (Thread32First(snapshot, &entry)) {
        do {
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
        } while (Thread32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return n;
}

struct Holdings {
    long handles;
    long threads;
    bool operator==(const Holdings& o) const { return handles == o.handles && threads == o.threads; }
};
std::ostream& operator<<(std::ostream& out, const Holdings& h) {
    return out << h.handles << " handles, " << h.threads << " threads";
}

Holdings CurrentHoldings() { return {OpenHandles(), ThreadsOfThisProcess()}; }

// What the process holds once a port has been opened and closed: the first
// open loads what Wine then keeps for the rest of the run.
Holdings SettledHoldings(SerialPort& port) {
    Receiver r;
    EXPECT_TRUE(Open(port, kPortMain, r));
    port.close();
    EXPECT_TRUE(r.reported().empty());
    return CurrentHoldings();
}

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ThePeer().connected())
            << "no peer: run this program through tests/serial/run_serial_tests.sh";
        for (int32_t p : {kPortMain, kPortHigh, kPortTop}) {
            ASSERT_TRUE(ThePeer().mode(p, "collect"));
            ASSERT_TRUE(ThePeer().clear(p));
        }
    }
};

TEST_F(SerialPortTest, PeerBytesReachTheDataHandlerInOrderAndComplete) {
    struct Case {
        const char* what;
        size_t count;
        size_t chunk;
        int gapMs;
    };
    const Case cases[] = {
        {"one burst beyond the 4096-byte queue", 20000, 20000, 0},
        {"a stream of bursts", 200000, 8192, 0},
        {"one byte at a time, slower than a pause", 30, 1, 30},
        {"one byte at a time, faster than a pause", 300, 1, 1},
    };
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Receiver r;
        SerialPort port;
        ASSERT_TRUE(Open(port, kPortMain, r));
        ASSERT_TRUE(ThePeer().write(kPortMain, ++seed, c.count, c.chunk, c.gapMs));
        EXPECT_TRUE(r.waitForBytes(c.count));
        port.close();
        std::string want = TestStream(seed, c.count);
        std::string got = r.received();
        EXPECT_TRUE(got == want) << FirstDifference(got, want);
        // Each read takes exactly what the line-state call just announced.
        EXPECT_EQ(r.mismatchedDeliveries, 0);
        EXPECT_EQ(r.malformedLineStates, 0);
        EXPECT_TRUE(r.reported().empty());
    }
}

TEST_F(SerialPortTest, SentBytesReachThePeer) {
    Receiver r;
    SerialPort port;
    ASSERT_TRUE(Open(port, kPortMain, r));
    uint32_t seed = 200;
    for (size_t size : {size_t(1), size_t(3000), size_t(20000)}) {
        std::string bytes = TestStream(++seed, size);
        int32_t count = -1;
        EXPECT_TRUE(port.send(bytes, &count));
        EXPECT_EQ(count, static_cast<int32_t>(size));
        std::string got = ThePeer().read(kPortMain, size);
        EXPECT_TRUE(got == bytes) << FirstDifference(got, bytes);
    }
    EXPECT_TRUE(r.reported().empty());
}

TEST_F(SerialPortTest, EmptySendAndSendOnClosedPortWriteNothing) {
    Receiver r;
    SerialPort port;
    int32_t count = -7;
    EXPECT_FALSE(port.send("x", &count));  // closed
    ASSERT_TRUE(Open(port, kPortMain, r));
    EXPECT_FALSE(port.send("", &count));
    EXPECT_EQ(count, -7);
    EXPECT_TRUE(port.send("z", &count));
    EXPECT_EQ(count, 1);
    // Whatever an empty or refused send put on the line would come first.
    EXPECT_EQ(ThePeer().read(kPortMain, 2, 300), "z");
    EXPECT_TRUE(r.reported().empty());
}

TEST_F(SerialPortTest, OpenChecksRangeAndRefusesASecondOpen) {
    for (int32_t number : {0, 256, -1}) {
        SCOPED_TRACE(number);
        Receiver r;
        SerialPort port;
        EXPECT_FALSE(Open(port, number, r));
        EXPECT_EQ(r.reported(), std::vector<std::string>{"串口范围为1-255"});
        EXPECT_FALSE(port.isOpen());
    }

    // 255 is inside the range and opens like any other port.
    Receiver top;
    SerialPort topPort;
    ASSERT_TRUE(Open(topPort, kPortTop, top));
    EXPECT_TRUE(topPort.send("t", nullptr));
    EXPECT_EQ(ThePeer().read(kPortTop, 1), "t");

    // A second open is refused to the caller's error handler; the first
    // open's handlers keep receiving.
    Receiver second;
    EXPECT_FALSE(Open(topPort, kPortMain, second));
    EXPECT_EQ(second.reported(), std::vector<std::string>{"串口已打开"});
    ASSERT_TRUE(ThePeer().write(kPortTop, 301, 100));
    EXPECT_TRUE(top.waitForBytes(100));
    EXPECT_EQ(top.received(), TestStream(301, 100));
    EXPECT_TRUE(second.received().empty());
    EXPECT_TRUE(top.reported().empty());
}

TEST_F(SerialPortTest, FailingOpenReportsTheSystemErrorAndLeavesTheObjectClosed) {
    Receiver r;
    Receiver good;
    SerialPort port;
    const Holdings before = SettledHoldings(port);

    EXPECT_FALSE(Open(port, kPortUnmapped, r));
    std::vector<std::string> errors = r.reported();
    ASSERT_EQ(errors.size(), 1u);
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    std::string system(text);
    LocalFree(text);
    while (!system.empty() && (system.back() == '\n' || system.back() == '\r')) system.pop_back();
    EXPECT_FALSE(system.empty());
    EXPECT_EQ(errors[0], "串口句柄 错误ID：2  " + system);

    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.describe(), "");
    EXPECT_EQ(CurrentHoldings(), before);

    // The object starts clean: a later open of a good port works.
    ASSERT_TRUE(Open(port, kPortMain, good));
    ASSERT_TRUE(ThePeer().write(kPortMain, 401, 50));
    EXPECT_TRUE(good.waitForBytes(50));
    EXPECT_EQ(good.received(), TestStream(401, 50));
    EXPECT_TRUE(good.reported().empty());
}

TEST_F(SerialPortTest, PortsBelowAndFromTenOpenAndDescribeWithThePlainPrefix) {
    // Data bits stay 8 here: a pseudo-terminal under Wine refuses 7.
    struct Case {
        int32_t number;
        int32_t baudRate;
        const char* description;
    };
    const Case cases[] = {
        {kPortMain, 115200, "COM9,115200,N,1,8"},
        {kPortHigh, 0, "COM10,9600,N,1,8"},
        {kPortHigh, 57600, "COM10,57600,N,1,8"},
        {kPortMain, 0, "COM9,9600,N,1,8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Receiver r;
        SerialPort port;
        SerialSettings settings;
        settings.baudRate = c.baudRate;
        ASSERT_TRUE(Open(port, c.number, r, settings)) << Joined(r.reported());
        EXPECT_EQ(port.describe(), c.description);
        // The device name reached the pair mapped under this number.
        EXPECT_TRUE(port.send("n", nullptr));
        EXPECT_EQ(ThePeer().read(c.number, 1), "n");
        EXPECT_TRUE(r.reported().empty());
    }
}

TEST_F(SerialPortTest, PurgeOfTheInputDiscardsWhatTheThreadHasNotRead) {
    struct Case {
        bool output;
        bool input;
        bool discards;
    };
    const Case cases[] = {{true, true, true}, {false, true, true}, {true, false, false}};
    uint32_t seed = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "output " << c.output << " input " << c.input);
        Receiver r;
        SerialPort port;
        ASSERT_TRUE(Open(port, kPortMain, r));
        // 1. hold the listening thread inside the data handler
        r.armGate();
        ASSERT_TRUE(ThePeer().write(kPortMain, ++seed, 1));
        ASSERT_TRUE(r.waitUntil([&] { return r.gateReached; }));
        const std::string first = TestStream(seed, 1);
        // 2. let more bytes queue up in the port, then purge
        ASSERT_TRUE(ThePeer().write(kPortMain, ++seed, 1000));
        const std::string queued = TestStream(seed, 1000);
        Sleep(300);
        EXPECT_TRUE(port.purge(c.output, c.input));
        r.openGate();
        // 3. a marker shows where the stream goes on
        ASSERT_TRUE(ThePeer().write(kPortMain, ++seed, 16));
        const std::string want = first + (c.discards ? "" : queued) + TestStream(seed, 16);
        EXPECT_TRUE(r.waitForBytes(want.size()));
        port.close();
        std::string got = r.received();
        EXPECT_TRUE(got == want) << FirstDifference(got, want);
        EXPECT_TRUE(r.reported().empty());
    }

    Receiver r;
    SerialPort port;
    ASSERT_TRUE(Open(port, kPortMain, r));
    EXPECT_FALSE(port.purge(false, false));
    EXPECT_TRUE(r.reported().empty());
}

TEST_F(SerialPortTest, OperationsOnAClosedPortReportThatItIsNotStarted) {
    Receiver r;
    SerialPort port;
    // The handlers come from an open; this one fails and leaves them stored.
    ASSERT_FALSE(Open(port, kPortUnmapped, r));
    SerialSettings settings;
    uint32_t lines = 0;
    const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
        {"configure", [&] { return port.configure(settings); }},
        {"purge", [&] { return port.purge(true, true); }},
        {"escape", [&] { return port.escape(3); }},
        {"modemLines", [&] { return port.modemLines(&lines); }},
        {"describe", [&] { return !port.describe().empty(); }},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.first);
        auto [result, texts] = Reports(r, op.second);
        EXPECT_FALSE(result);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(StartsWith(texts[0], "未启动串口 错误ID："));
    }
}

TEST_F(SerialPortTest, EscapeTakesOnlyItsEightCodes) {
    Receiver r;
    SerialPort port;
    ASSERT_TRUE(Open(port, kPortMain, r));
    EXPECT_FALSE(port.escape(0));
    EXPECT_FALSE(port.escape(9));
    EXPECT_TRUE(r.reported().empty());
    // A pseudo-terminal has no DTR, RTS or XON/XOFF lines to set: calls the
    // port refuses are reported, the others are not.
    for (int32_t code = 1; code <= 8; ++code) {
        SCOPED_TRACE(code);
        auto [done, texts] = Reports(r, [&] { return port.escape(code); });
        ASSERT_EQ(texts.size(), done ? 0u : 1u);
        if (!done) {
            EXPECT_TRUE(StartsWith(texts[0], "EscapeCommFunction 错误ID："));
        }
    }
}

TEST_F(SerialPortTest, CloseOnAClosedObjectDoesNothing) {
    SerialPort port;
    const Holdings before = SettledHoldings(port);
    port.close();
    port.close();
    SerialPort never;
    never.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(CurrentHoldings(), before);
}

TEST_F(SerialPortTest, CloseDeliversWhatReachedThePortBeforeIt) {
    Receiver r;
    SerialPort port;
    ASSERT_TRUE(Open(port, kPortMain, r));
    // 1. the thread sits in the data handler while more bytes queue up
    r.armGate();
    ASSERT_TRUE(ThePeer().write(kPortMain, 601, 1));
    ASSERT_TRUE(r.waitUntil([&] { return r.gateReached; }));
    ASSERT_TRUE(ThePeer().write(kPortMain, 602, 500));
    Sleep(300);
    // 2. close is under way (its stop request long made) when the handler
    // returns; the thread must still take what is queued before it ends
    std::thread release([&] {
        Sleep(300);
        r.openGate();
    });
    port.close();
    release.join();
    const std::string want = TestStream(601, 1) + TestStream(602, 500);
    std::string got = r.received();
    EXPECT_TRUE(got == want) << FirstDifference(got, want);
}

TEST_F(SerialPortTest, OpenCloseCyclesLeaveNoThreadEventOrHandleBehind) {
    SerialPort port;
    const Holdings before = SettledHoldings(port);
    ASSERT_GT(before.handles, 0);
    ASSERT_GT(before.threads, 0);

    uint32_t seed = 700;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        Receiver r;
        ClosedAtExit closer(port);
        ASSERT_TRUE(Open(port, kPortMain, r)) << "cycle " << cycle;
        if (cycle % 100 == 99) {
            // Every so often the port must still carry data both ways.
            ASSERT_TRUE(port.send("c", nullptr));
            ASSERT_EQ(ThePeer().read(kPortMain, 1), "c");
            ASSERT_TRUE(ThePeer().write(kPortMain, ++seed, 64));
            ASSERT_TRUE(r.waitForBytes(64)) << "cycle " << cycle;
        }
        port.close();
        ASSERT_EQ(r.received(), cycle % 100 == 99 ? TestStream(seed, 64) : "") << "cycle " << cycle;
        ASSERT_TRUE(r.reported().empty()) << "cycle " << cycle;
    }
    EXPECT_EQ(CurrentHoldings(), before);
}

TEST_F(SerialPortTest, MegabyteRoundTripLosesAndReordersNothing) {
    ASSERT_TRUE(ThePeer().mode(kPortMain, "echo"));
    Receiver r;
    SerialPort port;
    ASSERT_TRUE(Open(port, kPortMain, r));
    const std::string bytes = TestStream(800, 1 << 20);
    size_t sent = 0;
    while (sent < bytes.size()) {
        int32_t count = 0;
        ASSERT_TRUE(port.send(bytes.substr(sent, 4096), &count)) << "at " << sent;
        sent += static_cast<size_t>(count);
    }
    EXPECT_TRUE(r.waitForBytes(bytes.size()));
    port.close();
    std::string got = r.received();
    std::string peerRead;
    ThePeer().command("count " + std::to_string(kPortMain), &peerRead);
    EXPECT_TRUE(got == bytes) << FirstDifference(got, bytes) << "; the peer read " << peerRead;
    EXPECT_TRUE(r.reported().empty());
}

TEST_F(SerialPortTest, AWriteThatRunsOutOfItsTimeOutReportsTheCountSent) {
    // Nobody reads the far end: the pair fills up, and a write then ends
    // after its time-out (1 ms per byte plus 1 ms) with fewer bytes.
    ASSERT_TRUE(ThePeer().mode(kPortMain, "hold"));
    Receiver r;
    SerialPort port;
    SerialSettings settings;
    settings.writeTotalTimeoutMultiplier = 1;
    settings.writeTotalTimeoutConstant = 1;
    ASSERT_TRUE(Open(port, kPortMain, r, settings));
    const std::string chunk = TestStream(900, 1000);
    size_t total = 0;
    int32_t count = 0;
    bool sent = true;
    for (int i = 0; i < 200 && r.reported().empty(); ++i) {
        count = 0;
        sent = port.send(chunk, &count);
        if (sent) total += static_cast<size_t>(count);
    }
    std::vector<std::string> errors = r.reported();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "发送串口错误，实际发送：" + std::to_string(sent ? count : 0) + " 字节。");
    EXPECT_LT(count, 1000);
    EXPECT_EQ(sent, count > 0);
    // Let the far end take what got through, for the cases after this one.
    ASSERT_TRUE(ThePeer().mode(kPortMain, "collect"));
    EXPECT_EQ(ThePeer().read(kPortMain, total).size(), total);
    port.close();
}

}  // namespace
}  // namespace mub

// The Win32 pieces of the shell under the real window system: LinkDelay,
// cfg.ini through the profile functions, and the global hot keys.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include <string>
#include <vector>

#include "app/transport_worker.h"
#include "app/config.h"
#include "app/hot_keys.h"
#include "app/input_time.h"
#include "app/timers.h"
#include "app/wait.h"
#include "base/profile_win.h"
#include "tests/support/arrival_checks.h"

namespace mub {
namespace {

constexpr UINT kPing = WM_APP + 1;
constexpr UINT kJudge = WM_APP + 2;
int g_pings = 0;
int g_ticks = 0;
// The ticks a served kJudge is judged against, and whether it was made by
// each.
std::vector<uint32_t> g_judgeTicks;
std::vector<bool> g_madeBy;

LRESULT CALLBACK PingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == kPing) {
        ++g_pings;
        return 0;
    }
    if (m == kJudge) {
        g_madeBy.clear();
        for (uint32_t tick : g_judgeTicks) g_madeBy.push_back(InputMadeBy(tick));
        return 0;
    }
    return DefWindowProcA(w, m, wp, lp);
}

VOID CALLBACK CountTick(HWND, UINT, UINT_PTR, DWORD) { ++g_ticks; }

HWND MessageWindow();

DWORD WINAPI PostPingLater(void*) {
    Sleep(30);
    PostMessageA(MessageWindow(), kPing, 0, 0);
    return 0;
}

HWND MessageWindow() {
    static HWND window = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = PingProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "LinkDelayTest";
        RegisterClassA(&wc);
        return CreateWindowA("LinkDelayTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
    }();
    return window;
}

double Seconds() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

TEST(LinkDelay, LastsAtLeastTheGivenTime) {
    for (int32_t us : {1000, 20000, 100000}) {
        double start = Seconds();
        LinkDelay(us);
        EXPECT_GE(Seconds() - start, us / 1e6 * 0.999) << us;
    }
}

TEST(LinkDelay, DispatchesMessagesAndTimerTicksWhileItWaits) {
    g_pings = 0;
    PostMessageA(MessageWindow(), kPing, 0, 0);
    LinkDelay(20000);
    EXPECT_EQ(g_pings, 1);

    // A message that arrives in the middle of the wait, from another thread.
    g_pings = 0;
    HANDLE poster = CreateThread(nullptr, 0, PostPingLater, nullptr, 0, nullptr);
    LinkDelay(200000);
    EXPECT_EQ(g_pings, 1);
    WaitForSingleObject(poster, INFINITE);
    CloseHandle(poster);

    g_ticks = 0;
    UINT_PTR timer = SetTimer(nullptr, 0, 10, CountTick);
    LinkDelay(200000);
    KillTimer(nullptr, timer);
    EXPECT_GT(g_ticks, 0);
}

// A short wait serves what is pending, unless the thread looked at its
// queue less than a millisecond before: then a short wait after that
// millisecond serves it. A loop of them stays paced at about one a
// millisecond instead of keeping a core busy.
TEST(LinkDelay, ShortWaitsServeMessagesAndALoopOfThemIsPaced) {
    g_pings = 0;
    Sleep(2);
    PostMessageA(MessageWindow(), kPing, 0, 0);
    LinkDelay(10);
    EXPECT_EQ(g_pings, 1);

    // Right after a look: not at once, but within the loop's first
    // milliseconds.
    LinkDelay(10);
    PostMessageA(MessageWindow(), kPing, 0, 0);
    for (int i = 0; i < 5 && g_pings < 2; ++i) LinkDelay(10);
    EXPECT_EQ(g_pings, 2);
    double start = Seconds();
    for (int i = 0; i < 200; ++i) LinkDelay(10);
    EXPECT_GE(Seconds() - start, 0.150);
}

// A wait inside another wait's dispatch, as a second press of a button
// runs: both end, the outer one no earlier than its own time.
int g_nestedDone = 0;
VOID CALLBACK NestedWait(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    LinkDelay(30000);
    ++g_nestedDone;
}

TEST(LinkDelay, AWaitInsideAWaitLeavesTheOuterOneItsEnd) {
    g_nestedDone = 0;
    UINT_PTR timer = SetTimer(nullptr, 0, 10, NestedWait);
    double start = Seconds();
    LinkDelay(100000);
    EXPECT_GE(Seconds() - start, 0.0999);
    EXPECT_EQ(g_nestedDone, 1);
    KillTimer(nullptr, timer);
    // And the next wait at the outer depth still ends.
    start = Seconds();
    LinkDelay(20000);
    EXPECT_GE(Seconds() - start, 0.0199);
}

// The wait for the line's bytes: woken from another thread, as the serial
// port's listening thread wakes it through the shell.
class LinkDelayUntilTest : public ::testing::Test {
protected:
    std::atomic<bool> came{false};
    test::DelayUntilFn delayUntil = [](int32_t us, const std::function<bool()>& ready) {
        return LinkDelayUntil(us, ready);
    };
    test::ArriveFn arrive = [this] {
        came = true;
        WakeLinkDelay();
    };
    std::function<bool()> arrived = [this] { return came.load(); };
};

TEST_F(LinkDelayUntilTest, EndsAtTheWakeNotAtItsEnd) {
    test::ExpectWaitEndsAtTheArrival(delayUntil, arrive, arrived);
}

TEST_F(LinkDelayUntilTest, AWakeAsTheWaitBeginsIsNeverLost) {
    test::ExpectNoLostWake(delayUntil, arrive, arrived, [this] { came = false; });
}

TEST_F(LinkDelayUntilTest, LastsItsTimeWhenNothingComesAndServesMessages) {
    test::ExpectWaitLastsItsTimeWhenNothingComes(delayUntil);
    g_pings = 0;
    HANDLE poster = CreateThread(nullptr, 0, PostPingLater, nullptr, 0, nullptr);
    EXPECT_TRUE(LinkDelayUntil(5000000, [] { return g_pings > 0; }));
    WaitForSingleObject(poster, INFINITE);
    CloseHandle(poster);
}

// A library whose write holds its caller until the test lets it go, as a
// block frame at a slow rate holds it for its wire time. Notes every call
// and whether one began while another was under way.
class HeldBridge : public Bridge {
public:
    HeldBridge() : release(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~HeldBridge() override { CloseHandle(release); }
    uint32_t connect(BridgeConfig&, int32_t) override { return note("connect"); }
    uint32_t disconnect(BridgeConfig&) override { return note("disconnect"); }
    uint32_t setMode(BridgeConfig&, BridgeMode&, int32_t) override { return note("mode"); }
    uint32_t write(BridgeConfig&, const uint8_t*, int32_t length, int32_t*) override {
        enter();
        calls.push_back("write " + std::to_string(length));
        threads.push_back(GetCurrentThreadId());
        WaitForSingleObject(release, INFINITE);
        --inside;
        return 0;
    }
    uint32_t read(BridgeConfig&, uint8_t*, int32_t, int32_t* count) override {
        *count = 0;
        return note("read");
    }
    uint32_t clear(BridgeConfig&) override { return note("clear"); }

    HANDLE release;
    std::vector<std::string> calls;
    std::vector<DWORD> threads;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

private:
    void enter() {
        if (++inside > 1) overlapped = true;
    }
    uint32_t note(const char* call) {
        enter();
        calls.push_back(call);
        threads.push_back(GetCurrentThreadId());
        --inside;
        return 0;
    }
};

HeldBridge* g_held = nullptr;
Bridge* g_worker = nullptr;
BridgeConfig g_config = PROGRAM_BRIDGE_CONFIG;
int g_answered = 0;

// Inside the held write's wait: a message is answered, and a stop that ends
// the link calls the bridge again; its call must wait for the write.
VOID CALLBACK StopDuringWrite(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    ++g_answered;
    SetEvent(g_held->release);  // the line lets the frame go some time later
    g_worker->disconnect(g_config);
}

TEST(BridgeWorker, TheCallerServesMessagesWhileACallBlocksAndACallFromOneComesAfterIt) {
    HeldBridge held;
    // As the program's: never freed.
    BridgeWorker& worker = *new BridgeWorker(*new TransportWorker, held);
    g_held = &held;
    g_worker = &worker;
    g_answered = 0;
    EXPECT_EQ(worker.connect(g_config, 1), 0u);
    SetTimer(nullptr, 0, 20, StopDuringWrite);
    const uint8_t frame[133] = {};
    int32_t written = 0;
    EXPECT_EQ(worker.write(g_config, frame, 133, &written), 0u);
    EXPECT_EQ(g_answered, 1) << "no message was served while the write held its caller";
    EXPECT_FALSE(held.overlapped) << "a second call began while the write was under way";
    EXPECT_EQ(held.calls, (std::vector<std::string>{"connect", "write 133", "disconnect"}));
    // The blocking call on the worker; the quick ones on the caller's
    // thread, which owns the link.
    ASSERT_EQ(held.threads.size(), 3u);
    EXPECT_EQ(held.threads[0], GetCurrentThreadId());
    EXPECT_NE(held.threads[1], GetCurrentThreadId());
    EXPECT_EQ(held.threads[2], GetCurrentThreadId());
    g_held = nullptr;
}

// The link's reply timer, as a transfer uses it: restarted before every
// wait for an answer, read through the flag its ticks set.
ReplyTimer g_replyTimer;
std::atomic<int> g_timeOuts{0};
VOID CALLBACK ReplyTimedOut(HWND, UINT, UINT_PTR id, DWORD) {
    if (g_replyTimer.ticked(id)) ++g_timeOuts;
}

// Serves this thread's messages for the given time.
void ServeFor(double seconds) {
    double end = Seconds() + seconds;
    while (Seconds() < end) LinkDelay(2000);
}

TEST(ReplyTimer, RestartsKeepItQuietAndItEndsAnIntervalAfterTheLastThenEveryInterval) {
    g_replyTimer.bind(ReplyTimedOut);
    g_timeOuts = 0;
    // Restarted every 5 ms for far longer than its 50 ms.
    double end = Seconds() + 0.4;
    while (Seconds() < end) {
        g_replyTimer.restart(50);
        LinkDelay(5000);
    }
    EXPECT_EQ(g_timeOuts, 0);
    // Left alone: out no earlier than 50 ms after the last restart.
    g_replyTimer.restart(50);
    double last = Seconds();
    while (g_timeOuts == 0 && Seconds() - last < 2.0) LinkDelay(1000);
    EXPECT_EQ(g_timeOuts, 1);
    EXPECT_GE(Seconds() - last, 0.049);
    // And again an interval later, as a wait that goes on past its end sees.
    g_timeOuts = 0;
    ServeFor(0.12);
    EXPECT_GE(g_timeOuts, 1);
    // A shorter restart ends sooner than the timer's tick then due.
    g_replyTimer.restart(200);
    LinkDelay(1000);
    g_timeOuts = 0;
    g_replyTimer.restart(20);
    last = Seconds();
    while (g_timeOuts == 0 && Seconds() - last < 2.0) LinkDelay(1000);
    EXPECT_EQ(g_timeOuts, 1);
    EXPECT_LT(Seconds() - last, 0.19);
}

DWORD WINAPI RestartAndServe(void*) {
    g_replyTimer.restart(1000);
    ServeFor(0.3);
    return 0;
}

// A run on another thread (F8's) after one on this thread: the timer left
// here times out nothing there, however often it would have ticked.
TEST(ReplyTimer, ATimerLeftOnTheThreadOfAnEarlierRunTimesOutNothing) {
    g_replyTimer.bind(ReplyTimedOut);
    g_replyTimer.restart(20);
    g_timeOuts = 0;
    HANDLE run = CreateThread(nullptr, 0, RestartAndServe, nullptr, 0, nullptr);
    ASSERT_NE(run, nullptr);
    ServeFor(0.3);
    WaitForSingleObject(run, INFINITE);
    CloseHandle(run);
    EXPECT_EQ(g_timeOuts, 0);
}

DWORD WINAPI PostJudgeLater(void*) {
    Sleep(30);
    PostMessageA(MessageWindow(), kJudge, 0, 0);
    return 0;
}

DWORD WINAPI SendJudge(void*) {
    SendMessageA(MessageWindow(), kJudge, 0, 0);
    return 0;
}

void ServeQueue() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

TEST(InputTime, APressMadeWhileTheThreadWasBusyIsJudgedByWhenItWasMade) {
    MessageWindow();
    const uint32_t before = GetTickCount();
    HANDLE poster = CreateThread(nullptr, 0, PostJudgeLater, nullptr, 0, nullptr);
    // Busy as a beep holds the thread: the press waits in the queue.
    Sleep(300);
    const uint32_t busyEnded = GetTickCount();
    WaitForSingleObject(poster, INFINITE);
    CloseHandle(poster);
    g_judgeTicks = {before - 1, busyEnded};
    ServeQueue();
    // Made after `before`, by the time the busy spell ended.
    EXPECT_EQ(g_madeBy, (std::vector<bool>{false, true}));

    // A press made for it by another thread, after the busy spell: made at
    // the given tick, whatever the message's own time.
    {
        InputMadeAt made(busyEnded + 500);
        g_judgeTicks = {busyEnded, busyEnded + 500};
        PostMessageA(MessageWindow(), kJudge, 0, 0);
        ServeQueue();
        EXPECT_EQ(g_madeBy, (std::vector<bool>{false, true}));
        // A message served inside it goes by its own time again.
        InputMadeAt own;
        PostMessageA(MessageWindow(), kJudge, 0, 0);
        g_judgeTicks = {GetTickCount()};
        ServeQueue();
        EXPECT_EQ(g_madeBy, (std::vector<bool>{true}));
    }

    // Sent from another thread, it is made as it is served: never by a
    // moment before.
    g_judgeTicks = {GetTickCount() + 100000};
    HANDLE sender = CreateThread(nullptr, 0, SendJudge, nullptr, 0, nullptr);
    // A look at the queue takes the sent message in.
    MSG msg;
    while (MsgWaitForMultipleObjects(1, &sender, FALSE, 5000, QS_SENDMESSAGE) != WAIT_OBJECT_0)
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    CloseHandle(sender);
    EXPECT_EQ(g_madeBy, (std::vector<bool>{false}));
}

TEST(LinkDelay, LeavesWmQuitInTheQueue) {
    PostQuitMessage(3);
    LinkDelay(1000);
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
}

// The value the next new handle gets. Both Windows and Wine hand out the
// lowest free slot of the handle table, so a leak moves it up. (Wine's
// GetProcessHandleCount always answers 0, so it cannot be used here.)
uintptr_t NextHandleValue() {
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(probe);
    return reinterpret_cast<uintptr_t>(probe);
}

TEST(LinkDelay, AThousandWaitsLeaveNoHandleBehind) {
    LinkDelay(10);  // first use settles which timer kind the system has
    uintptr_t before = NextHandleValue();
    for (int i = 0; i < 1000; ++i) LinkDelay(10);
    EXPECT_EQ(NextHandleValue(), before);
    // The probe does see a leaked handle.
    HANDLE leak = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(NextHandleValue(), before);
    CloseHandle(leak);
}

class WinProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[MAX_PATH];
        GetTempPathA(sizeof dir, dir);
        path_ = std::string(dir) + "mub_profile_test_" + std::to_string(GetCurrentProcessId()) + ".ini";
        DeleteFileA(path_.c_str());
        profile_.setPath(path_);
    }
    void TearDown() override { DeleteFileA(path_.c_str()); }
    void WriteFile(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
    }
    std::string FileText() {
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string path_;
    WinProfile profile_;
};

TEST_F(WinProfileTest, MissingFileGivesDefaultsAndFirstRunWritesFourValuesInOrder) {
    EXPECT_EQ(profile_.read("Port", "Port", "COM1"), "COM1");
    EXPECT_TRUE(EnsureConfigDefaults(profile_, "57600"));
    std::string text = FileText();
    size_t port = text.find("Port=COM1"), baud = text.find("BaudRate=57600"),
           path = text.find("FilePath="), count = text.find("Count=0");
    ASSERT_NE(port, std::string::npos);
    ASSERT_NE(count, std::string::npos);
    EXPECT_LT(port, baud);
    EXPECT_LT(baud, path);
    EXPECT_LT(path, count);
    EXPECT_EQ(profile_.read("History", "FilePath", "default"), "");
}

TEST_F(WinProfileTest, OnlyPortUsbCountsAsNewAndIsRewritten) {
    WriteFile("[Port]\r\nPort=USB\r\n");
    EXPECT_TRUE(EnsureConfigDefaults(profile_, "57600"));
    EXPECT_EQ(profile_.read("Port", "Port"), "COM1");
}

TEST_F(WinProfileTest, CompleteFileIsLeftByteForByte) {
    const std::string text =
        "[Port]\r\nPort=USB\r\nBaudRate=115200\r\n[ImportHistory]\r\nCount=7\r\n";
    WriteFile(text);
    EXPECT_FALSE(EnsureConfigDefaults(profile_, "57600"));
    SaveSettings(profile_, {"115200", "", "7", "USB"});
    EXPECT_EQ(FileText(), text);
}

TEST_F(WinProfileTest, LongAndDoubleByteValuesRoundTrip) {
    std::string path = "D:\\固件\\" + std::string(1000, 'x') + ".mub";
    profile_.write("History", "FilePath", path);
    EXPECT_EQ(profile_.read("History", "FilePath"), path);
    profile_.write("History", "FilePath", "E:\\a.mub");
    EXPECT_EQ(profile_.read("History", "FilePath"), "E:\\a.mub");
}

// F21 to F23: F24 belongs to the driver's fixture, whose tests may run
// beside these.
HANDLE g_pressed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
std::atomic<DWORD> g_pressThread{0};
std::atomic<int32_t> g_pressId{0};
std::atomic<int> g_presses{0};
// The press's tick count as the callback was given it, and the tick count
// when the callback ran.
std::atomic<uint32_t> g_pressMadeAt{0};
std::atomic<uint32_t> g_pressRunAt{0};

void OnPress(int32_t id, uint32_t madeAt) {
    ++g_presses;
    g_pressId = id;
    g_pressThread = GetCurrentThreadId();
    g_pressMadeAt = madeAt;
    g_pressRunAt = GetTickCount();
    SetEvent(g_pressed);
}

// Whether tick a is at or before tick b, across the wrap of the count.
bool NotAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

void Press(WORD vk) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
}

TEST(GlobalHotKey, RegisteredOnTheServiceThreadAndPressedOnAThreadOfItsOwn) {
    // Held by this thread before the program asks for it.
    ASSERT_TRUE(RegisterHotKey(nullptr, 555, 0, VK_F21));
    EXPECT_EQ(RegisterGlobalHotKey(OnPress, VK_F22, 0), 100);
    EXPECT_EQ(RegisterGlobalHotKey(OnPress, VK_F22, 0), 100);
    EXPECT_EQ(RegisterGlobalHotKey(OnPress, VK_F21, 0), 0);
    EXPECT_EQ(RegisterGlobalHotKey(OnPress, VK_F23, 0), 104);
    EXPECT_EQ(RegisterGlobalHotKey(OnPress, 0, 0), 0);
    EXPECT_EQ(RegisterGlobalHotKey(nullptr, VK_F20, 0), 0);
    EXPECT_EQ(TheHotKeyTable().size(), 2u);

    Press(VK_F23);
    ASSERT_EQ(WaitForSingleObject(g_pressed, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_pressId, 104);
    EXPECT_NE(g_pressThread, GetCurrentThreadId());
    // Two presses waiting together in the service's queue run the callback
    // twice.
    g_presses = 0;
    for (int i = 0; i < 2; ++i)
        PostThreadMessageA(HotKeyServiceThreadId(), WM_HOTKEY, 104, MAKELPARAM(0, VK_F23));
    for (int i = 0; i < 500 && g_presses < 2; ++i) Sleep(10);
    EXPECT_EQ(g_presses, 2);
    ResetEvent(g_pressed);
    // The key held elsewhere stays with its holder.
    Press(VK_F21);
    MSG msg;
    bool mine = false;
    for (int i = 0; i < 100 && !mine; ++i) {
        mine = PeekMessageA(&msg, nullptr, WM_HOTKEY, WM_HOTKEY, PM_REMOVE) && msg.wParam == 555;
        Sleep(10);
    }
    EXPECT_TRUE(mine);
    EXPECT_EQ(WaitForSingleObject(g_pressed, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(GlobalHotKey, APressCarriesTheTimeItWasMadeHoweverLateItsThreadRuns) {
    const int32_t id = RegisterGlobalHotKey(OnPress, VK_F23, 0);
    ASSERT_NE(id, 0);
    ResetEvent(g_pressed);
    // The service thread held while the key goes down, as a busy machine
    // can hold it: the press waits in its queue, stamped as it was made.
    HANDLE service = OpenThread(THREAD_SUSPEND_RESUME, FALSE, HotKeyServiceThreadId());
    ASSERT_NE(service, nullptr);
    ASSERT_NE(SuspendThread(service), static_cast<DWORD>(-1));
    const uint32_t before = GetTickCount();
    Press(VK_F23);
    const uint32_t pressed = GetTickCount();
    Sleep(300);
    const uint32_t resumed = GetTickCount();
    ResumeThread(service);
    CloseHandle(service);
    ASSERT_EQ(WaitForSingleObject(g_pressed, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_pressId, id);
    // Run after the hold, given the moment of the press.
    EXPECT_TRUE(NotAfter(resumed, g_pressRunAt)) << resumed << " " << g_pressRunAt;
    EXPECT_TRUE(NotAfter(before, g_pressMadeAt)) << before << " " << g_pressMadeAt;
    EXPECT_TRUE(NotAfter(g_pressMadeAt, pressed)) << g_pressMadeAt << " " << pressed;
}

}  // namespace
}  // namespace mub

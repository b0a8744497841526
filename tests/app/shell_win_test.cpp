// The Win32 pieces of the shell under the real window system: LinkDelay,
// cfg.ini through the profile functions, and the global hot keys.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "app/config.h"
#include "app/hot_keys.h"
#include "app/wait.h"
#include "base/profile_win.h"

namespace mub {
namespace {

constexpr UINT kPing = WM_APP + 1;
int g_pings = 0;
int g_ticks = 0;

LRESULT CALLBACK PingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == kPing) {
        ++g_pings;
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

// A short wait serves what is pending; a loop of them stays paced at about
// one a millisecond instead of keeping a core busy.
TEST(LinkDelay, ShortWaitsServeMessagesAndALoopOfThemIsPaced) {
    g_pings = 0;
    PostMessageA(MessageWindow(), kPing, 0, 0);
    LinkDelay(10);
    EXPECT_EQ(g_pings, 1);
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

void OnPress(int32_t id) {
    ++g_presses;
    g_pressId = id;
    g_pressThread = GetCurrentThreadId();
    SetEvent(g_pressed);
}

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

}  // namespace
}  // namespace mub

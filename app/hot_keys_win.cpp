#include <windows.h>

#include <atomic>

#include "app/hot_keys.h"

namespace mub {
namespace {

constexpr DWORD ROUND_MS = 5;

std::atomic<bool> g_tableBusy{false};
std::atomic<DWORD> g_serviceThreadId{0};

// The entry's callback, its id and the press's time, packed in one
// allocation for the press's thread.
struct Press {
    HotKeyCallback callback;
    int32_t id;
    uint32_t madeAtTick;
};

DWORD WINAPI RunCallback(void* parameter) {
    auto* call = static_cast<Press*>(parameter);
    call->callback(call->id, call->madeAtTick);
    delete call;
    return 0;
}

void StartCallback(HotKeyCallback callback, int32_t id, uint32_t madeAtTick) {
    auto* call = new Press{callback, id, madeAtTick};
    HANDLE thread = CreateThread(nullptr, 0, RunCallback, call, 0, nullptr);
    if (thread) {
        CloseHandle(thread);
    } else {
        delete call;
    }
}

// Registers what is pending and starts the callback of every press; never
// returns.
DWORD WINAPI HotKeyServiceThread(void*) {
    auto registerKey = [](const HotKeyEntry& e) -> uint32_t {
        return RegisterHotKey(nullptr, e.id, e.modifiers, e.key) ? 1u : 0u;
    };
    for (;;) {
        WaitMessage();
        // Every message that is there: WaitMessage returns only for messages
        // that came after the last look, so a second press that arrived
        // with the first would otherwise wait for a third.
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message != HOTKEY_SERVICE_WAKE && msg.message != WM_HOTKEY) continue;
            int32_t pressed = msg.message == WM_HOTKEY ? static_cast<int32_t>(msg.wParam) : 0;
            // The message's own time is the press's, as GetMessageTime
            // would give it here.
            if (HotKeyCallback callback = TheHotKeyTable().handle(pressed, registerKey))
                StartCallback(callback, pressed, static_cast<uint32_t>(msg.time));
        }
    }
}

}  // namespace

HotKeyTable& TheHotKeyTable() {
    static HotKeyTable table;
    return table;
}

uint32_t HotKeyServiceThreadId() { return g_serviceThreadId; }

int32_t RegisterGlobalHotKey(HotKeyCallback callback, uint32_t key, uint32_t modifiers) {
    HotKeyTable& table = TheHotKeyTable();
    if (key == 0 || !callback) return 0;
    if (int32_t id = table.find(key, modifiers)) return id;
    bool idle = false;
    while (!g_tableBusy.compare_exchange_weak(idle, true)) {
        idle = false;
        Sleep(ROUND_MS);
    }
    int32_t id = table.add(callback, key, modifiers);
    if (g_serviceThreadId == 0) {
        DWORD threadId = 0;
        HANDLE thread = CreateThread(nullptr, 0, HotKeyServiceThread, nullptr, 0, &threadId);
        if (thread) {
            g_serviceThreadId = threadId;
            CloseHandle(thread);
        }
    }
    // A post before the thread has its message queue is lost; the next
    // round posts again.
    uint32_t result = 0;
    while (g_serviceThreadId != 0 && !table.registered(id, &result)) {
        PostThreadMessageA(g_serviceThreadId, HOTKEY_SERVICE_WAKE, 0, 0);
        Sleep(ROUND_MS);
    }
    g_tableBusy = false;
    if (result != 0) return id;
    table.remove(id);
    return 0;
}

}  // namespace mub

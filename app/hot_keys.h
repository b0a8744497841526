// The global hot keys of the program: keys that reach it whatever program
// has the keyboard focus (F8 starts and stops an upgrade).
//
// A hot key registered without a window belongs to the thread that
// registers it, and its presses come to that thread's queue. So one service
// thread of its own does every registration and receives every press, and
// starts the key's callback on a new thread for each press, with the
// moment of the press: the time of its message, which the window system
// stamps as the key goes down, however late the service thread or the new
// one comes to run. Callers only queue a request and wait for the service
// thread to have handled it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace mub {

// Runs on a thread of its own for every press, with the entry's id and the
// tick count at which the key was pressed (its WM_HOTKEY's time).
using HotKeyCallback = void (*)(int32_t id, uint32_t pressedAtTick);

constexpr int32_t HOTKEY_FIRST_ID = 100;
constexpr int32_t HOTKEY_ID_STEP = 4;
constexpr uint32_t VK_F8_KEY = 0x77;
// The thread message that asks the service thread to register what is
// pending.
constexpr uint32_t HOTKEY_SERVICE_WAKE = 0xE0B1;

struct HotKeyEntry {
    int32_t id = 0;
    HotKeyCallback callback = nullptr;
    uint32_t key = 0;
    uint32_t modifiers = 0;
    bool registered = false;  // the service thread has tried
    uint32_t result = 0;      // non-zero when the window system took the key
};

// The table of the keys, in the order they were added. The window thread
// adds and removes, the service thread registers and looks up presses: one
// lock guards the entries.
class HotKeyTable {
public:
    // The id of the entry for this key and these modifiers; 0 when none.
    int32_t find(uint32_t key, uint32_t modifiers);
    // A new entry, not yet registered: id 100 for the first, the last
    // entry's id + 4 after it. Returns its id.
    int32_t add(HotKeyCallback callback, uint32_t key, uint32_t modifiers);
    void remove(int32_t id);
    // Whether the service thread has tried the entry, and with what result.
    bool registered(int32_t id, uint32_t* result);

    // What the service thread does with one message, in table order: a
    // press of an entry's key (pressedId, 0 for none) gives that entry's
    // callback and ends the pass; an entry not yet tried before it is
    // registered through registerKey (returning the window system's result).
    HotKeyCallback handle(int32_t pressedId,
                          const std::function<uint32_t(const HotKeyEntry&)>& registerKey);

    size_t size();

private:
    std::mutex lock_;
    std::list<HotKeyEntry> entries_;
};

#ifdef _WIN32
// Registers the key for the program, on the service thread (started on the
// first call). Returns the entry's id when the window system took the key,
// 0 when not (another program holds it; the entry is removed then) or for
// key 0 or no callback. The same key and modifiers again give the id they
// have without registering anew.
int32_t RegisterGlobalHotKey(HotKeyCallback callback, uint32_t key, uint32_t modifiers);
// The program's table.
HotKeyTable& TheHotKeyTable();
// The service thread's identifier; 0 before the first registration.
uint32_t HotKeyServiceThreadId();
#endif

}  // namespace mub

#include "app/hot_keys.h"

namespace mub {

int32_t HotKeyTable::find(uint32_t key, uint32_t modifiers) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const HotKeyEntry& e : entries_)
        if (e.key == key && e.modifiers == modifiers) return e.id;
    return 0;
}

int32_t HotKeyTable::add(HotKeyCallback callback, uint32_t key, uint32_t modifiers) {
    std::lock_guard<std::mutex> hold(lock_);
    HotKeyEntry e;
    e.id = entries_.empty() ? HOTKEY_FIRST_ID : entries_.back().id + HOTKEY_ID_STEP;
    e.callback = callback;
    e.key = key;
    e.modifiers = modifiers;
    entries_.push_back(e);
    return e.id;
}

void HotKeyTable::remove(int32_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.remove_if([id](const HotKeyEntry& e) { return e.id == id; });
}

bool HotKeyTable::registered(int32_t id, uint32_t* result) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const HotKeyEntry& e : entries_) {
        if (e.id != id) continue;
        *result = e.result;
        return e.registered;
    }
    *result = 0;
    return false;
}

HotKeyCallback HotKeyTable::handle(int32_t pressedId,
                                   const std::function<uint32_t(const HotKeyEntry&)>& registerKey) {
    std::lock_guard<std::mutex> hold(lock_);
    for (HotKeyEntry& e : entries_) {
        if (pressedId != 0 && e.id == pressedId) return e.callback;
        if (!e.registered) {
            e.result = registerKey(e);
            e.registered = true;
        }
    }
    return nullptr;
}

size_t HotKeyTable::size() {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_.size();
}

}  // namespace mub

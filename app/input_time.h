// When the input that the window thread serves was made. A press made
// while the thread is busy (a beep holds it, and serves nothing) waits in
// the queue and is served later; what it meant is judged by when it was
// made.
#pragma once

#include <cstdint>

namespace mub {

// Whether the input now being served on this thread was made at or before
// the given tick count: a message taken from the queue by its time (the
// time it was posted), the request of an InputMadeAt by its tick; a
// message sent from another thread is made as it is served (false).
bool InputMadeBy(uint32_t tick);

// While one lives on the window thread, the input being served counts as
// made at this tick count: a request posted for a press made earlier (F8's,
// whose thread may wait to bring the window forward while the window's
// thread is busy), not when it was posted. Without a tick, as made when its
// own message was: for a message served inside such a request's command.
class InputMadeAt {
public:
    explicit InputMadeAt(uint32_t tick);
    InputMadeAt();
    ~InputMadeAt();
    InputMadeAt(const InputMadeAt&) = delete;
    InputMadeAt& operator=(const InputMadeAt&) = delete;

private:
    bool hadOuter_;
    uint32_t outer_;
};

}  // namespace mub

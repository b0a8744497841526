#include "app/input_time.h"

#include <windows.h>

namespace mub {
namespace {

thread_local bool g_inputTimeGiven = false;
thread_local uint32_t g_inputMadeTick = 0;

}  // namespace

InputMadeAt::InputMadeAt(uint32_t tick) : hadOuter_(g_inputTimeGiven), outer_(g_inputMadeTick) {
    g_inputTimeGiven = true;
    g_inputMadeTick = tick;
}

InputMadeAt::InputMadeAt() : hadOuter_(g_inputTimeGiven), outer_(g_inputMadeTick) {
    g_inputTimeGiven = false;
}

InputMadeAt::~InputMadeAt() {
    g_inputTimeGiven = hadOuter_;
    g_inputMadeTick = outer_;
}

bool InputMadeBy(uint32_t tick) {
    uint32_t made;
    if (g_inputTimeGiven) {
        made = g_inputMadeTick;
    } else if (InSendMessage()) {
        // Sent from another thread (a click that a program makes with
        // BM_CLICK): served as it is made.
        return false;
    } else {
        // Taken from the queue: the time the message was made.
        made = static_cast<uint32_t>(GetMessageTime());
    }
    return static_cast<int32_t>(made - tick) <= 0;
}

}  // namespace mub

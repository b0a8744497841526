#include "base/time_text.h"

namespace mub {

bool LocalTime(std::time_t t, std::tm* local) {
    // The C library keeps localtime's result per thread.
    const std::tm* tm = std::localtime(&t);
    if (!tm) return false;
    *local = *tm;
    return true;
}

}  // namespace mub

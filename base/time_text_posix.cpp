#include <time.h>

#include "base/time_text.h"

namespace mub {

bool LocalTime(std::time_t t, std::tm* local) { return localtime_r(&t, local) != nullptr; }

}  // namespace mub

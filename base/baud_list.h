// The rates the tool offers, in the order of the window's baud list (combo
// box 1024), unsorted: the index of an item is also the baud index of the
// bridge's mode bytes, and its text, read as a number, the rate of a line.
#pragma once

#include <cstdint>

namespace mub {

struct BaudItem {
    const char* text;
    int32_t rate;
};
constexpr BaudItem BAUD_ITEMS[] = {{"4800", 4800},     {"9600", 9600},   {"19200", 19200},
                                   {"38400", 38400},   {"51200", 51200}, {"57600", 57600},
                                   {"102400", 102400}, {"115200", 115200}};
constexpr int BAUD_ITEM_COUNT = static_cast<int>(sizeof BAUD_ITEMS / sizeof BAUD_ITEMS[0]);
// The item a new cfg.ini starts with (57600).
constexpr int FIRST_RUN_BAUD_ITEM = 5;

// The list's entry as a rate; 0 for none.
constexpr int32_t RateOf(int baudIndex) {
    return baudIndex >= 0 && baudIndex < BAUD_ITEM_COUNT ? BAUD_ITEMS[baudIndex].rate : 0;
}
// The entry of a rate; -1 for a rate the list does not hold.
constexpr int BaudIndexOf(int32_t rate) {
    for (int i = 0; i < BAUD_ITEM_COUNT; ++i)
        if (BAUD_ITEMS[i].rate == rate) return i;
    return -1;
}

}  // namespace mub

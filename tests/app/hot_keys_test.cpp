// The hot-key table's rules: identifiers, the same key asked again, and
// what the service thread does with a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/hot_keys.h"

namespace mub {
namespace {

void First(int32_t, uint32_t) {}
void Second(int32_t, uint32_t) {}

TEST(HotKeyTable, IdentifiersStartAt100AndStepBy4FromTheLastEntry) {
    HotKeyTable table;
    EXPECT_EQ(table.add(First, VK_F8_KEY, 0), 100);
    EXPECT_EQ(table.add(Second, 0x78, 0), 104);
    EXPECT_EQ(table.find(VK_F8_KEY, 0), 100);
    EXPECT_EQ(table.find(VK_F8_KEY, 2), 0);  // other modifiers, another key
    table.remove(100);
    EXPECT_EQ(table.add(First, 0x79, 0), 108);  // from the last entry, not the count
    table.remove(104);
    table.remove(108);
    EXPECT_EQ(table.add(First, 0x7A, 0), 100);
    EXPECT_EQ(table.size(), 1u);
}

TEST(HotKeyTable, TheServiceRegistersPendingEntriesOnceAndFindsPresses) {
    HotKeyTable table;
    table.add(First, VK_F8_KEY, 0);
    table.add(Second, 0x78, 4);
    std::vector<std::string> calls;
    auto registerKey = [&](const HotKeyEntry& e) -> uint32_t {
        calls.push_back(std::to_string(e.id) + ":" + std::to_string(e.key) + ":" +
                        std::to_string(e.modifiers));
        return e.id == 100 ? 1 : 0;  // the second key is held elsewhere
    };
    EXPECT_EQ(table.handle(0, registerKey), nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"100:119:0", "104:120:4"}));
    uint32_t result = 9;
    EXPECT_TRUE(table.registered(100, &result));
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(table.registered(104, &result));
    EXPECT_EQ(result, 0u);
    EXPECT_FALSE(table.registered(999, &result));
    // A wake or a press later registers nothing again.
    EXPECT_EQ(table.handle(0, registerKey), nullptr);
    EXPECT_EQ(table.handle(104, registerKey), Second);
    EXPECT_EQ(table.handle(100, registerKey), First);
    EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace mub

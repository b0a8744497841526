#include <gtest/gtest.h>

#include "tools/emulator/machine_wire.h"

namespace mub::emu {
namespace {

TEST(EmulatorWire, SumsByTable) {
    struct Case {
        std::string bytes;
        uint16_t sum;
    } cases[] = {
        {"", 0x0000},
        {"abc", 0x0126},
        {std::string(256, '\xFF'), 0xFF00},
        {std::string(258, '\xFF'), 0x00FE},  // wraps modulo 65536
    };
    for (const Case& c : cases) EXPECT_EQ(WireSum(c.bytes), c.sum) << c.bytes.size() << " bytes";
}

TEST(EmulatorWire, AnswerFrameLayout) {
    EXPECT_EQ(MakeAnswerFrame("abc"), std::string("\x01\xA5\x03" "abc" "\x01\x26", 8));
    EXPECT_EQ(MakeAnswerFrame(""), std::string("\x01\xA5\x00\x00\x00", 5));
}

TEST(EmulatorWire, ReadsOnlyWellFormedFrames) {
    const std::string good = MakeAnswerFrame("1.05");
    std::string payload;
    ASSERT_TRUE(ReadAnswerFrame(good, &payload));
    EXPECT_EQ(payload, "1.05");

    struct Case {
        const char* what;
        std::string frame;
    } bad[] = {
        {"wrong start", "\x02" + good.substr(1)},
        {"wrong mark", good.substr(0, 1) + "\xA6" + good.substr(2)},
        {"length one more, checksum right", good.substr(0, 2) + "\x05" + good.substr(3)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"checksum low byte", good.substr(0, good.size() - 1) + "\x00"},
        {"four bytes", good.substr(0, 4)},
    };
    for (const Case& c : bad) EXPECT_FALSE(ReadAnswerFrame(c.frame, &payload)) << c.what;
}

}  // namespace
}  // namespace mub::emu

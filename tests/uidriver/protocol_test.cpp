#include "tools/uidriver/protocol.h"

#include <gtest/gtest.h>

namespace uidriver {
namespace {

TEST(UidriverProtocol, EscapesRoundTrip) {
    struct Case {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a\tb", "a\\tb"},
        {"line\r\nnext", "line\\r\\nnext"},
        {"C:\\fw\\new.mub", "C:\\\\fw\\\\new.mub"},
        {"\\t is not a tab", "\\\\t is not a tab"},
        {"\xe6\x89\x93\xe5\xbc\x80\t\\", "\xe6\x89\x93\xe5\xbc\x80\\t\\\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeField(c.text), c.escaped) << c.text;
        EXPECT_EQ(UnescapeField(c.escaped), c.text) << c.escaped;
    }
}

TEST(UidriverProtocol, UnknownEscapesStandForThemselves) {
    EXPECT_EQ(UnescapeField("C:\\fw\\a.mub"), "C:\\fw\\a.mub");
    EXPECT_EQ(UnescapeField("end\\"), "end\\");
    EXPECT_EQ(UnescapeField("\\\\n"), "\\n");
}

TEST(UidriverProtocol, SplitsAtRealTabsOnly) {
    EXPECT_TRUE(SplitFields("").empty());
    EXPECT_EQ(SplitFields("quit"), (std::vector<std::string>{"quit"}));
    EXPECT_EQ(SplitFields("waittext\t1016\ta\\tb c\t500"),
              (std::vector<std::string>{"waittext", "1016", "a\tb c", "500"}));
    EXPECT_EQ(SplitFields("find\t\t"), (std::vector<std::string>{"find", "", ""}));
}

TEST(UidriverProtocol, ResultLineIsOneLine) {
    EXPECT_EQ(ResultLine(true, {}), "ok");
    EXPECT_EQ(ResultLine(false, {"timeout", "last\r\ntext"}), "err\ttimeout\tlast\\r\\ntext");
    EXPECT_EQ(ResultLine(true, {"", "x"}), "ok\t\tx");
}

TEST(UidriverProtocol, ParsesNumbers) {
    struct Case {
        const char* text;
        bool ok;
        long long value;
    } cases[] = {
        {"0", true, 0},           {"1016", true, 1016},  {"-1", true, -1},
        {"0x10", true, 16},       {"0XfF", true, 255},   {"", false, 0},
        {"-", false, 0},          {"0x", false, 0},      {"12a", false, 0},
        {" 5", false, 0},         {"+5", false, 0},      {"0x-1", false, 0},
        {"0x0x1", false, 0},      {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        long long v = -12345;
        EXPECT_EQ(ParseNumber(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace uidriver

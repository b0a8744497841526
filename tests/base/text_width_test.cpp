// How many columns a text takes on a terminal, and where it is cut to fit.
#include "base/text_width.h"

#include <gtest/gtest.h>

namespace mub {
namespace {

struct CutCase {
    const char* name;
    std::string text;
    ConsoleEncoding encoding;
    int columns;
    std::string cut;
    int width;  // of the whole text
};

TEST(CutToColumns, NeverSplitsACharacterNorPassesTheWidth) {
    const std::string done = u8"升级完成！";  // five wide characters
    const std::string doneGbk = "升级被停止！";  // six in code page 936
    const CutCase cases[] = {
        {"ascii fits", "abc", ConsoleEncoding::UTF8, 5, "abc", 3},
        {"ascii cut", "abcdef", ConsoleEncoding::UTF8, 4, "abcd", 6},
        {"wide at an even cut", done, ConsoleEncoding::UTF8, 4, done.substr(0, 6), 10},
        {"wide at an odd cut leaves the column", done, ConsoleEncoding::UTF8, 5, done.substr(0, 6),
         10},
        {"mixed", "1" + done, ConsoleEncoding::UTF8, 4, "1" + done.substr(0, 3), 11},
        {"ambiguous quotes count wide", u8"“是”", ConsoleEncoding::UTF8, 4, u8"“是", 6},
        // Each stray byte shows as a replacement character.
        {"a broken sequence", "a\xE5\x8D" "b", ConsoleEncoding::UTF8, 3, "a\xE5", 6},
        {"nothing fits", done, ConsoleEncoding::UTF8, 1, "", 10},
        {"code page 936 pairs", doneGbk, ConsoleEncoding::CP936, 7, doneGbk.substr(0, 6), 12},
        {"code page 936 after ascii", "x" + doneGbk, ConsoleEncoding::CP936, 4,
         "x" + doneGbk.substr(0, 2), 13},
        {"code page 936 whole", doneGbk, ConsoleEncoding::CP936, 12, doneGbk, 12},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CutToColumns(c.text, c.encoding, c.columns), c.cut);
        EXPECT_EQ(DisplayColumns(c.text, c.encoding), c.width);
    }
}

}  // namespace
}  // namespace mub

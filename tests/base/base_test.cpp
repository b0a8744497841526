// The shared helpers: the deployment file's reader and the one trim rule.
#include <gtest/gtest.h>

#include "base/deployment.h"
#include "base/text.h"

namespace mub {
namespace {

TEST(Trim, SpacesAndTabsAtTheEndsOnly) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {" \tVQ7A\t ", "VQ7A"},
        {"a b", "a b"},
        {"x\r", "x\r"},
        {"\n x", "\n x"},
        // A double-byte character keeps both of its bytes.
        {" \x81\x40 ", "\x81\x40"},
    };
    for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(IsUtf8, TakesWellFormedTextOnly) {
    const struct {
        const char* name;
        std::string text;
        bool utf8;
    } cases[] = {
        {"ascii", "A-0042", true},
        {"two, three and four bytes", "\xC3\xA9\xE5\x8D\x87\xF0\x9F\x98\x80", true},
        {"the last character", "\xF4\x8F\xBF\xBF", true},
        {"a lone continuation byte", "A\x80", false},
        {"a character cut short", "\xE5\x8D", false},
        {"an overlong form", "\xC0\x80", false},
        {"an overlong three-byte form", "\xE0\x80\x80", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"a byte that starts nothing", "\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.name;
}

TEST(ParseDeployment, ReadsTheThreeSettingsOfItsSection) {
    const std::string key = "青松明月#374162!锁码";
    ASSERT_EQ(key.size(), 20u);  // code page 936 bytes
    Deployment d = ParseDeployment(
        "; comment\r\n[Other]\r\nPackageKey=wrong\r\n[deployment]\r\npackagekey=" + key +
        "\r\nDeviceTag = VQ7A \nMakerSiteAddress=http://example/x\r\n");
    EXPECT_EQ(d.packageKey, key);
    EXPECT_EQ(d.deviceTag, "VQ7A");
    EXPECT_EQ(d.makerSiteAddress, "http://example/x");
    EXPECT_TRUE(ParseDeployment("[Deployment]\r\nDeviceTag=A\r\n").packageKey.empty());
    EXPECT_TRUE(LoadDeployment("/nonexistent/deploy.ini").packageKey.empty());
}

}  // namespace
}  // namespace mub

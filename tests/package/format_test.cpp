// The layers of the package format, each on its own, and CheckPackage's
// judgement of whole files.
#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "package/md5.h"
#include "package/package_format.h"
#include "package/package_texts.h"
#include "package/package_writer.h"
#include "tests/package/test_packages.h"

namespace mub {
namespace {

using test::Encipher;
using test::FileOfBody;
using test::FileOfPlain;
using test::kTestKey;

TEST(HexDigitValue, SeventyEntryTableAfterUpperCasing) {
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0},    {'9', 9},    {'A', 10},   {'F', 15},   {'a', 10},   {'f', 15},
        {' ', 0},    {'=', 0},    {'\r', 0},   {'\n', 0},   {'\x01', 0}, {'!', 0},
        {'@', 0},    {'?', 0},    {'G', -1},   {'g', -1},   {'Z', -1},   {'z', -1},
        {'[', -1},   {'_', -1},   {'`', -1},   {'{', -1},   {'~', -1},   {'\x7F', -1},
        {'\x80', -1}, {'\xB0', -1}, {'\xFF', -1}, {'\0', -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexDigitValue(c.c), c.value) << "code " << int(static_cast<unsigned char>(c.c));
}

TEST(DecodeHexImage, PairsHighNibbleFirst) {
    const struct {
        const char* text;
        std::string image;
    } cases[] = {
        {"00FF7a", std::string("\x00\xFF\x7A", 3)},
        {"0a1B", "\x0A\x1B"},
        {"ABC", "\xAB"},            // an odd final character is lost
        {"0AZ", "\x0A"},            // ... whatever it is
        {"12G", "\x12"},
        {"A B=", "\xA0\xB0"},        // space and "=" count 0
        {"\r1", "\x01"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto image = DecodeHexImage(std::string_view(c.text));
        ASSERT_TRUE(image.has_value()) << c.text;
        EXPECT_EQ(*image, c.image) << c.text;
    }
}

TEST(DecodeHexImage, CharacterOutsideTheTableRejects) {
    for (const char* text : {"0G", "G0", "zz", "00[0", "00\xB0\xA1", "0_", "~~"})
        EXPECT_FALSE(DecodeHexImage(std::string_view(text)).has_value()) << text;
}

TEST(DecodeHexImage, SkipsTheKeyWhereverItStands) {
    const std::string line = "data=12DATA=3dAtA=4";
    auto image = DecodeHexImage(FieldText(line, "data="));
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(*image, "\x12\x34");
}

struct Fields {
    std::string model, hardware, software, data;
};

Fields Parse(const std::string& text) {
    PackageText t = ParsePackageText(text);
    return {t.model.str(), t.hardwareVersion.str(), t.softwareVersion.str(), t.data.str()};
}

TEST(ParsePackageText, LinesKeysAndValues) {
    const struct {
        const char* what;
        std::string text;
        Fields fields;
    } cases[] = {
        {"four lines in any order, others ignored",
         "note\r\nFirmware=S1\r\ndata=00AB\r\nid=M1\r\n\r\nISPVer=H1\r\n",
         {"M1", "H1", "S1", "00AB"}},
        {"no final line break", "id=M\r\ndata=01", {"M", "", "", "01"}},
        {"the key in capitals is no key", "ID=M\r\nIspVer=H\r\nfirmware=S\r\nDATA=00", {"", "", "", ""}},
        {"the later line counts", "Firmware=old\r\nFirmware=new\r\n", {"", "", "new", ""}},
        {"every spelling of the key goes, text before it stays",
         "xFirmware=V1FIRMWARE=2firmware=\r\n", {"", "", "xV12", ""}},
        {"one line sets two fields", "id=Mdata=00\r\n", {"Mdata=00", "", "", "id=M00"}},
        {"a lone \\r or \\n ends no line", "id=A\rB\nC\r\n", {"A\rB\nC", "", "", ""}},
        {"the key alone gives an empty text", "id=\r\nISPVer=ispver=\r\n", {"", "", "", ""}},
        {"an empty line after the last break is not a line", "Firmware=S\r\n\r\n", {"", "", "S", ""}},
    };
    for (const auto& c : cases) {
        Fields f = Parse(c.text);
        EXPECT_EQ(f.model, c.fields.model) << c.what;
        EXPECT_EQ(f.hardware, c.fields.hardware) << c.what;
        EXPECT_EQ(f.software, c.fields.software) << c.what;
        EXPECT_EQ(f.data, c.fields.data) << c.what;
    }
}

// The second byte of a double-byte character is neither the start of a key
// nor part of a line break.
TEST(ParsePackageText, DoubleByteCharactersAreWhole) {
    // 0x81 0x69 is one character whose second byte is "i".
    Fields f = Parse("\x81id=X\r\n");
    EXPECT_EQ(f.model, "");
    f = Parse("\x81\x81id=X\r\n");
    EXPECT_EQ(f.model, "\x81\x81X");
    // "\x81\r" is one character: the line goes on.
    f = Parse("id=A\x81\r\nISPVer=B\r\n");
    EXPECT_EQ(f.model, "A\x81\r\nISPVer=B");
    EXPECT_EQ(f.hardware, "id=A\x81\r\nB");
    // A removal never starts on a second byte either: "\x81" "d" stays.
    f = Parse("data=00\x81" "data=11\r\n");
    EXPECT_EQ(f.data, "00\x81" "data=11");
    // Chinese text passes through unchanged.
    f = Parse("id=点钞机\r\nFirmware=版本二\r\n");
    EXPECT_EQ(f.model, "点钞机");
    EXPECT_EQ(f.software, "版本二");
}

std::string Container(const std::string& plain, int32_t stored) {
    return BuildContainer(plain, stored);
}

TEST(InflateContainer, CapacityIsTwiceTheStoredSize) {
    const std::string plain(100, 'x');
    const struct {
        int32_t stored;
        bool inflates;
    } cases[] = {
        {100, true},  {200, true},  // smaller than stored
        {60, true},                 // larger than stored, within twice it
        {50, true},                 // exactly twice
        {49, false},                // beyond twice
        {0, false},   {-5, false},
        {0x40000000, false},        // twice it is negative as 32 bits
        {INT32_MIN + 1, false},     // twice it wraps to 2
    };
    for (const auto& c : cases) {
        const std::string out = InflateContainer(Container(plain, c.stored));
        if (c.inflates)
            EXPECT_EQ(out, plain) << "stored " << c.stored;
        else
            EXPECT_EQ(out, "") << "stored " << c.stored;
    }
}

TEST(InflateContainer, ContainerFaults) {
    const std::string plain = "some plain package text, long enough to compress";
    const std::string good = Container(plain, static_cast<int32_t>(plain.size()));
    ASSERT_EQ(InflateContainer(good), plain);

    std::string badMagic = good;
    badMagic[3] = 0x04;
    std::string badAdler = good;
    badAdler.back() ^= 1;
    std::string badHeader = good;
    badHeader[8] = 0x79;  // no longer a zlib header
    const struct {
        const char* what;
        std::string container;
    } cases[] = {
        {"empty", ""},
        {"shorter than its header", good.substr(0, 7)},
        {"header only", good.substr(0, 8)},
        {"another magic", badMagic},
        {"stream cut short", good.substr(0, good.size() - 6)},
        {"Adler-32 mismatch", badAdler},
        {"not a zlib header", badHeader},
    };
    for (const auto& c : cases) EXPECT_EQ(InflateContainer(c.container), "") << c.what;

    EXPECT_EQ(InflateContainer(good + "trailing bytes"), plain);
}

// Output much larger than the first buffer: the buffer grows, and growing
// stops at the capacity.
TEST(InflateContainer, GrowsUpToTheCapacity) {
    std::string plain;
    for (int k = 0; k < 3 * 1024 * 1024; ++k) plain.push_back("0123456789ABCDEF"[(k * 7 / 5) % 16]);
    const int32_t size = static_cast<int32_t>(plain.size());
    EXPECT_EQ(InflateContainer(Container(plain, size)), plain);
    EXPECT_EQ(InflateContainer(Container(plain, size / 2)), plain);
    EXPECT_EQ(InflateContainer(Container(plain, size / 2 - 1)), "");
    EXPECT_EQ(InflateContainer(Container(plain, 64)), "");
}

long PeakResidentKiB() {
#ifndef _WIN32
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#else
    return 0;
#endif
}

// A few hundred bytes that claim a stored size of a gigabyte: a capacity of
// two gigabytes, of which nothing may be reserved before output comes. On
// the 32-bit Windows build that much could not even be had.
TEST(InflateContainer, HugeClaimedSizeCostsLittle) {
    const std::string plain(5000, 'q');
    const long before = PeakResidentKiB();
    EXPECT_EQ(InflateContainer(Container(plain, 0x3FFFFFFF)), plain);
    EXPECT_LT(PeakResidentKiB() - before, 64 * 1024);
}

TEST(UnpackPackage, DigestAndLayers) {
    const std::string body = "id=M\r\ndata=00\r\n";
    const std::string digest = Md5Hex(body);
    std::string upper = digest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string oneOff = digest;
    oneOff[31] = oneOff[31] == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::string file;
        std::optional<std::string> body;
    } cases[] = {
        {"good", FileOfPlain(body + digest), body},
        {"digest in capitals", FileOfPlain(body + upper), std::nullopt},
        {"digest one character off", FileOfPlain(body + oneOff), std::nullopt},
        {"digest missing", FileOfPlain(body), std::nullopt},
        {"body changed after sealing", FileOfPlain("id=N\r\ndata=00\r\n" + digest), std::nullopt},
        {"another key", FileOfPlain(body + digest, "another key"), std::nullopt},
        {"not enciphered", BuildContainer(body + digest, 100), std::nullopt},
        {"empty file", "", std::nullopt},
        // 32 bytes or fewer: no body, and the digest text is all of them
        {"the digest of nothing alone", FileOfPlain(Md5Hex("")), std::string()},
        {"fewer than 32 bytes", FileOfPlain("d41d8cd98f00b204e9800998ecf8427"), std::nullopt},
        // the digest text ends at a NUL among its 32 bytes
        {"NUL in the digest text", FileOfPlain(body + digest.substr(0, 31) + '\0'), std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = UnpackPackage(c.file, kTestKey);
        EXPECT_EQ(result, c.body) << c.what;
    }
    EXPECT_FALSE(UnpackPackage(FileOfPlain(body + digest), "").has_value());
}

// Every verdict of CheckPackage, with the operator's message.
TEST(CheckPackage, MessagesForEveryFault) {
    const std::string good = BuildPackageFile(test::SampleContents(), kTestKey);
    const char* const corrupt = kMsgFileCorrupt;
    const char* const format = kMsgFormatError;
    const struct {
        const char* what;
        std::string file;
        std::string key;
        const char* failure;
    } cases[] = {
        {"good", good, kTestKey, nullptr},
        {"no key, even for a good file", good, "", kMsgKeyMissing},
        {"no key, no file", "", "", kMsgKeyMissing},
        {"empty file", "", kTestKey, corrupt},
        {"random bytes", std::string(4096, '\x5A'), kTestKey, corrupt},
        {"truncated", good.substr(0, good.size() / 2), kTestKey, corrupt},
        {"another key", good, "another key", corrupt},
        {"model key in capitals", FileOfBody("ID=M\r\nISPVer=H\r\nFirmware=S\r\ndata=00\r\n"),
         kTestKey, format},
        {"no data line", FileOfBody("id=M\r\nISPVer=H\r\nFirmware=S\r\n"), kTestKey, format},
        {"data= and nothing after it", FileOfBody("id=M\r\nISPVer=H\r\nFirmware=S\r\ndata=\r\n"),
         kTestKey, format},
        {"data= and one character: no image byte",
         FileOfBody("id=M\r\nISPVer=H\r\nFirmware=S\r\ndata=0\r\n"), kTestKey, format},
        {"a letter above F", FileOfBody("id=M\r\nISPVer=H\r\nFirmware=S\r\ndata=0G\r\n"), kTestKey,
         format},
        {"a double-byte character in the data",
         FileOfBody("id=M\r\nISPVer=H\r\nFirmware=S\r\ndata=00数据\r\n"), kTestKey, format},
        {"an empty model", FileOfBody("id=\r\nISPVer=H\r\nFirmware=S\r\ndata=00\r\n"), kTestKey,
         format},
        {"the data after a NUL is not text",
         FileOfBody(std::string("id=M\r\nISPVer=H\r\nFirmware=S\r\n") + '\0' + "data=00\r\n"), kTestKey,
         format},
        {"an empty body", FileOfBody(""), kTestKey, format},
    };
    for (const auto& c : cases) {
        PackageCheck check = CheckPackage(c.file, c.key);
        if (c.failure)
            EXPECT_STREQ(check.failure, c.failure) << c.what;
        else
            EXPECT_EQ(check.failure, nullptr) << c.what;
    }
}

TEST(CheckPackage, GivesTheFieldsAndTheImage) {
    const PackageContents sample = test::SampleContents();
    PackageCheck check = CheckPackage(BuildPackageFile(sample, kTestKey), kTestKey);
    ASSERT_EQ(check.failure, nullptr);
    EXPECT_EQ(check.contents.model, sample.model);
    EXPECT_EQ(check.contents.hardwareVersion, sample.hardwareVersion);
    EXPECT_EQ(check.contents.softwareVersion, sample.softwareVersion);
    EXPECT_EQ(check.contents.image, sample.image);

    // Lowercase digits, a space and an "=" inside the data, an odd length,
    // and two Firmware= lines.
    check = CheckPackage(
        FileOfBody("Firmware=1\r\nid=M\r\nISPVer=H\r\ndata=ab =1\r9\r\nFirmware=2\r\n"), kTestKey);
    ASSERT_EQ(check.failure, nullptr);
    EXPECT_EQ(check.contents.softwareVersion, "2");
    EXPECT_EQ(check.contents.image, std::string("\xAB\x00\x10", 3));
}

}  // namespace
}  // namespace mub

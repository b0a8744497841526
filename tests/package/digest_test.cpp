// MD5, SHA-256 and RC4 against their published test vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/md5.h"
#include "package/rc4.h"
#include "package/sha256.h"

namespace mub {
namespace {

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s.push_back(kDigits[c >> 4]);
        s.push_back(kDigits[c & 15]);
    }
    return s;
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Suite) {
    const struct {
        const char* message;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.message), c.digest) << '"' << c.message << '"';
}

// Lengths around the 55/56/64-byte padding boundaries, and the same bytes
// fed in uneven pieces, must give one digest.
TEST(Md5, PaddingBoundariesAndPiecesAgree) {
    // Known digests of runs of "a".
    EXPECT_EQ(Md5Hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(Md5Hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(Md5Hex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
    EXPECT_EQ(Md5Hex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");

    std::string data;
    for (int k = 0; k < 1000; ++k) data.push_back(static_cast<char>(k * 7 + k / 13));
    for (size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
        Md5 md5;
        for (size_t off = 0; off < data.size(); off += piece)
            md5.update(data.data() + off, std::min(piece, data.size() - off));
        uint8_t digest[16];
        md5.finish(digest);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(digest), 16)), Md5Hex(data))
            << "pieces of " << piece;
    }
}

// FIPS 180-4 examples and the NIST long-message vectors.
TEST(Sha256, PublishedVectors) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

std::string KeyStream(const std::string& key, size_t length) {
    std::string zeros(length, '\0');
    Rc4(key).apply(zeros.data(), zeros.size());
    return zeros;
}

// RFC 6229: key streams at offsets 0, 16, 240 and 256.
TEST(Rc4, Rfc6229KeyStreams) {
    const struct {
        std::string key;
        size_t offset;
        const char* stream;
    } cases[] = {
        {"\x01\x02\x03\x04\x05", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"\x01\x02\x03\x04\x05", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"\x01\x02\x03\x04\x05", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"\x01\x02\x03\x04\x05", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"\x01\x02\x03\x04\x05\x06\x07", 0, "293f02d47f37c9b633f2af5285feb46b"},
        {"\x01\x02\x03\x04\x05\x06\x07", 16, "e620f1390d19bd84e2e0fd752031afc1"},
        {"\x01\x02\x03\x04\x05\x06\x07", 240, "914f02531c9218810df60f67e338154c"},
        {"\x01\x02\x03\x04\x05\x06\x07", 256, "d0fdb583073ce85ab83917740ec011d5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(KeyStream(c.key, c.offset + 16).substr(c.offset)), c.stream)
            << "key length " << c.key.size() << ", offset " << c.offset;
}

// The classic plaintext examples, and a stream applied in pieces equals the
// stream applied at once: the loader deciphers a file in one call, the
// packer enciphers it in one, and they must agree.
TEST(Rc4, PlaintextExamplesAndPieces) {
    auto encipher = [](const std::string& key, std::string text) {
        Rc4(key).apply(text.data(), text.size());
        return Hex(text);
    };
    EXPECT_EQ(encipher("Key", "Plaintext"), "bbf316e8d940af0ad3");
    EXPECT_EQ(encipher("Wiki", "pedia"), "1021bf0420");
    EXPECT_EQ(encipher("Secret", "Attack at dawn"), "45a01f645fc35b383552544b9bf5");

    const std::string whole = KeyStream("Secret", 600);
    std::string pieces(600, '\0');
    Rc4 rc4("Secret");
    for (size_t off = 0; off < pieces.size(); off += 77)
        rc4.apply(pieces.data() + off, std::min<size_t>(77, pieces.size() - off));
    EXPECT_EQ(pieces, whole);
}

}  // namespace
}  // namespace mub

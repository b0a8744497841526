// The *.mub package format, outermost layer first:
//   1. the file: RC4 of the container under PackageKey, nothing else;
//   2. the container: magic 0x033E0F0D, the stored size (signed 32-bit,
//      little-endian), one zlib stream;
//   3. the plain package: the body, then its MD5 as 32 lowercase
//      hexadecimal characters;
//   4. the body: code page 936 text, lines "id=", "ISPVer=", "Firmware="
//      and "data=" (the image in hexadecimal), ended by a NUL or the end.
//
// A package can be a few megabytes of hexadecimal text, so nothing here
// copies the text or the image: the file is deciphered in place, inflated
// into one growing buffer, digested where it lies, parsed into views and
// decoded straight into the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mub {

constexpr uint32_t CONTAINER_MAGIC = 0x033E0F0D;
constexpr size_t CONTAINER_HEADER_SIZE = 8;
constexpr size_t DIGEST_TEXT_SIZE = 32;

// Deciphers the file's bytes (in place, so they are taken by value: move
// them in), inflates them and checks the digest. Gives the body, or nothing
// when any layer is wrong (also for an empty key).
std::optional<std::string> UnpackPackage(std::string fileBytes, std::string_view key);

// Inflates a container within its capacity, twice the stored size taken as
// a signed 32-bit value. The buffer grows as output comes, so a small file
// that claims a huge size costs little. Empty on any failure: no magic, a
// capacity that is not positive, output beyond it, a zlib error, a stream
// that ends early, or memory that cannot be had.
std::string InflateContainer(std::string_view container);

// The text of one field: the line that set it with every occurrence of the
// key removed, whatever its letter case. Kept as a view into the body, which
// must outlive it.
class FieldText {
public:
    FieldText() = default;
    FieldText(std::string_view line, std::string_view key) : line_(line), key_(key) {}
    // A text from which nothing is removed.
    explicit FieldText(std::string_view text) : line_(text) {}

    std::string_view line() const { return line_; }
    std::string_view key() const { return key_; }
    bool empty() const;
    std::string str() const;

private:
    std::string_view line_;
    std::string_view key_;
};

struct PackageText {
    FieldText model;            // "id="
    FieldText hardwareVersion;  // "ISPVer="
    FieldText softwareVersion;  // "Firmware="
    FieldText data;             // "data="
};

// Splits the body text (already cut at its first NUL) into lines at "\r\n"
// and takes the last line holding each key; a missing line leaves its
// field empty.
PackageText ParsePackageText(std::string_view text);

// Two characters per byte, high nibble first; an odd final character is
// ignored. Nothing when a decoded character lies outside the digit table.
std::optional<std::string> DecodeHexImage(const FieldText& data);
inline std::optional<std::string> DecodeHexImage(std::string_view data) {
    return DecodeHexImage(FieldText(data));
}

// The value of one data character after upper-casing: 0 to 15 for the
// digits and "A" to "F", 0 for every other code from 1 to 70 (space,
// punctuation, "\r"), -1 for a character outside that table.
int HexDigitValue(char c);

struct PackageContents {
    std::string model;
    std::string hardwareVersion;
    std::string softwareVersion;
    std::string image;
};

// The one judgement of a package file, shared by the loader and the
// package tool: failure is null and contents filled when the package is
// good; otherwise failure is the operator's message.
struct PackageCheck {
    const char* failure = nullptr;
    PackageContents contents;
};

PackageCheck CheckPackage(std::string fileBytes, std::string_view key);

}  // namespace mub

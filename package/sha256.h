// SHA-256 (FIPS 180-4): the fingerprint by which the package tool names an
// image, so that two people can compare images without the files.
#pragma once

#include <string>
#include <string_view>

namespace mub {

// The digest as 64 lowercase hexadecimal characters.
std::string Sha256Hex(std::string_view bytes);

}  // namespace mub

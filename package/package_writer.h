// Making package files: the inverse of CheckPackage, layer by layer, for
// the package tool, the tests and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "package/package_format.h"

namespace mub {

// The image in uppercase hexadecimal, two characters per byte.
std::string HexText(std::string_view image);

// "id=", "ISPVer=", "Firmware=" and "data=" lines, each ended by "\r\n".
std::string BuildPackageBody(const PackageContents& contents);

// The body followed by its digest text.
std::string SealBody(std::string body);

// Magic, stored size and the zlib stream of plain; empty when zlib fails.
std::string BuildContainer(std::string_view plain, int32_t storedSize,
                           int level = 9 /* Z_BEST_COMPRESSION */);

// All four layers, with the true stored size; empty when the key is empty
// or zlib fails.
std::string BuildPackageFile(const PackageContents& contents, std::string_view key);

}  // namespace mub

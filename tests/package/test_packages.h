// Package files for the tests, built layer by layer so that each test can
// spoil exactly one layer.
#pragma once

#include <string>

#include "package/package_format.h"
#include "package/package_writer.h"
#include "package/rc4.h"

namespace mub::test {

// Any key serves the tests; the site's key stays in the deployment file.
inline const std::string kTestKey = "测试#20240101!密钥";

inline std::string Encipher(std::string bytes, const std::string& key = kTestKey) {
    Rc4(key).apply(bytes.data(), bytes.size());
    return bytes;
}

// A file whose plain package is exactly plain, with the true stored size
// unless one is given.
inline std::string FileOfPlain(const std::string& plain, const std::string& key = kTestKey) {
    return Encipher(BuildContainer(plain, static_cast<int32_t>(plain.size())), key);
}

// A file whose body is body, sealed with its true digest.
inline std::string FileOfBody(const std::string& body, const std::string& key = kTestKey) {
    return FileOfPlain(SealBody(body), key);
}

inline PackageContents SampleContents() {
    PackageContents c;
    c.model = "VQ-2000点钞机";
    c.hardwareVersion = "HW1.2";
    c.softwareVersion = "V3.05版";
    for (int k = 0; k < 300; ++k) c.image.push_back(static_cast<char>(k * 37 + 11));
    return c;
}

}  // namespace mub::test

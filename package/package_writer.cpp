#include "package/package_writer.h"

#include <zlib.h>

#include "package/md5.h"
#include "package/rc4.h"

namespace mub {

std::string HexText(std::string_view image) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex(image.size() * 2, '0');
    for (size_t k = 0; k < image.size(); ++k) {
        const unsigned char b = static_cast<unsigned char>(image[k]);
        hex[2 * k] = kDigits[b >> 4];
        hex[2 * k + 1] = kDigits[b & 0x0F];
    }
    return hex;
}

std::string BuildPackageBody(const PackageContents& c) {
    std::string body;
    body.reserve(c.image.size() * 2 + c.model.size() + c.hardwareVersion.size() +
                 c.softwareVersion.size() + 40);
    body += "id=" + c.model + "\r\n";
    body += "ISPVer=" + c.hardwareVersion + "\r\n";
    body += "Firmware=" + c.softwareVersion + "\r\n";
    body += "data=";
    body += HexText(c.image);
    body += "\r\n";
    return body;
}

std::string SealBody(std::string body) {
    body += Md5Hex(body);
    return body;
}

std::string BuildContainer(std::string_view plain, int32_t storedSize, int level) {
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    std::string out(CONTAINER_HEADER_SIZE + length, '\0');
    const uint32_t header[2] = {CONTAINER_MAGIC, static_cast<uint32_t>(storedSize)};
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<char>(header[w] >> (8 * b));
    if (compress2(reinterpret_cast<Bytef*>(&out[CONTAINER_HEADER_SIZE]), &length,
                  reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()),
                  level) != Z_OK)
        return {};
    out.resize(CONTAINER_HEADER_SIZE + length);
    return out;
}

std::string BuildPackageFile(const PackageContents& contents, std::string_view key) {
    if (key.empty()) return {};
    const std::string plain = SealBody(BuildPackageBody(contents));
    std::string file = BuildContainer(plain, static_cast<int32_t>(plain.size()));
    Rc4(key).apply(file.data(), file.size());
    return file;
}

}  // namespace mub

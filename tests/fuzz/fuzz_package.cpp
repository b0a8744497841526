// libFuzzer target over unpacking and parsing a package. The first byte of
// an input chooses the layer the rest stands for, so that the fuzzer gets
// past the cipher and the digest, which it could never guess:
//   0: the file's bytes, deciphered under the site's key;
//   1: the container, enciphered here first;
//   2: the body, sealed with its digest, compressed and enciphered here.
// The key is the deployment file's beside the fuzzer, so that the
// committed seeds of layer 0 are real packages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base/deployment.h"
#include "package/package_format.h"
#include "package/package_texts.h"
#include "package/package_writer.h"
#include "package/rc4.h"

namespace {

std::string gKey;

std::string Encipher(std::string bytes) {
    mub::Rc4(gKey).apply(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/') + 1);
    gKey = mub::LoadDeployment(dir + mub::DEPLOYMENT_FILE_NAME).packageKey;
    if (gKey.empty()) {
        std::fprintf(stderr, "fuzz_package: no PackageKey in %sdeploy.ini\n", dir.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string file;
    bool sealedHere = false;
    switch (data[0] % 3) {
        case 0:
            file = rest;
            break;
        case 1:
            file = Encipher(rest);
            break;
        default: {
            const std::string plain = mub::SealBody(rest);
            file = Encipher(mub::BuildContainer(plain, static_cast<int32_t>(plain.size())));
            sealedHere = true;
            break;
        }
    }
    mub::PackageCheck check = mub::CheckPackage(std::move(file), gKey);
    if (!check.failure) {
        // A package the loader takes always has something to show and write.
        if (check.contents.model.empty() || check.contents.hardwareVersion.empty() ||
            check.contents.softwareVersion.empty() || check.contents.image.empty())
            std::abort();
    } else if (sealedHere && std::strcmp(check.failure, mub::kMsgFormatError) != 0) {
        // Whatever body the packer seals, the unpacker opens.
        std::abort();
    }
    return 0;
}

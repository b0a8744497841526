#include "console/package_commands.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/text_codec.h"
#include "package/package_format.h"
#include "package/package_texts.h"
#include "package/package_writer.h"
#include "package/sha256.h"
#include "console/arguments.h"
#include "console/mubtool.h"
#include "console/platform.h"
#include "console/tool_text.h"

namespace mub::tool {
namespace {

// No package the program's loader takes is larger, and no image that fits
// into a package is either: a larger file is too large without being read.
constexpr uint64_t LARGEST_FILE = 0x7FFFFFFF;

struct CloseFile {
    void operator()(FILE* f) const { std::fclose(f); }
};
using ScopedFile = std::unique_ptr<FILE, CloseFile>;

// The package takes its name only once it is whole and on the disk: a
// write that fails (a full volume, a stick pulled out) leaves the file that
// was there before, and nothing of the new one.
bool WriteWholeFile(const std::string& path, const std::string& bytes) {
    std::string temp;
    FILE* f = CreateReplacement(path, &temp);
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = CloseToDisk(f) && ok;
    ok = ok && MoveOver(temp, path);
    if (!ok) RemoveFile(temp);
    return ok;
}

std::string PackageKey(const std::string& deployPath) { return ReadDeployment(deployPath).packageKey; }

}  // namespace

ReadStatus ReadWholeFile(const std::string& path, std::string* bytes) {
    ScopedFile f(OpenFile(path, "rb"));
    if (!f) return READ_FAILED;
    std::string data;
    uint64_t size = 0;
    try {
        if (RegularFileSize(f.get(), &size)) {
            // One allocation of the known size: a string that grows to it
            // needs about twice as much on the way, which a 32-bit process
            // cannot find in one piece for a package of a few hundred MiB.
            if (size > LARGEST_FILE || size > data.max_size()) return READ_TOO_LARGE;
            data.resize(static_cast<size_t>(size));
            data.resize(std::fread(&data[0], 1, data.size(), f.get()));
        } else {
            // A pipe or a device tells no size: what comes is what it holds.
            char buffer[1 << 16];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) {
                if (data.size() + n > LARGEST_FILE) return READ_TOO_LARGE;
                data.append(buffer, n);
            }
        }
    } catch (const std::bad_alloc&) {
        return READ_TOO_LARGE;
    } catch (const std::length_error&) {
        return READ_TOO_LARGE;
    }
    if (std::ferror(f.get())) return READ_FAILED;
    *bytes = std::move(data);
    return READ_OK;
}

std::string CannotRead(const std::string& what, ReadStatus status) {
    return "cannot read " + what + (status == READ_TOO_LARGE ? ": too large" : "");
}

Deployment ReadDeployment(const std::string& deployPath) {
    std::string text;
    const std::string path = deployPath.empty() ? ToolDirectory() + DEPLOYMENT_FILE_NAME : deployPath;
    if (ReadWholeFile(path, &text) != READ_OK) return Deployment{};
    return ParseDeployment(text);
}

int Inspect(const std::vector<std::string>& args) {
    Arguments a;
    std::string problem;
    if (!ParseArguments(args, 1, {"--deploy"}, {"--json"}, &a, &problem)) return Usage(problem);
    if (a.operands.size() != 1) return Usage("inspect takes one package file");

    // As the loader does, the key is judged before the bytes. Unlike the
    // loader, which takes a file it cannot read for a damaged package, the
    // tool tells the two apart: a wrong path is not a bad package.
    const std::string key = PackageKey(a.options["--deploy"]);
    if (key.empty()) return Rejected(kMsgKeyMissing);
    std::string bytes;
    const ReadStatus read = ReadWholeFile(a.operands[0], &bytes);
    if (read != READ_OK) return Failed(CannotRead(a.operands[0], read));
    PackageCheck check = CheckPackage(std::move(bytes), key);
    if (check.failure) return Rejected(check.failure);

    const PackageContents& c = check.contents;
    const std::string model = Cp936ToUtf8ForDisplay(c.model);
    const std::string hardware = Cp936ToUtf8ForDisplay(c.hardwareVersion);
    const std::string software = Cp936ToUtf8ForDisplay(c.softwareVersion);
    const std::string length = std::to_string(c.image.size());
    const std::string sha = Sha256Hex(c.image);
    if (!a.flags.empty()) {
        Print(stdout, "{\"model\":" + JsonString(model) + ",\"hardwareVersion\":" +
                          JsonString(hardware) + ",\"softwareVersion\":" + JsonString(software) +
                          ",\"imageLength\":" + length + ",\"imageSha256\":\"" + sha + "\"}\n");
    } else {
        Print(stdout, "model: " + model + "\nhardwareVersion: " + hardware +
                          "\nsoftwareVersion: " + software + "\nimageLength: " + length +
                          "\nimageSha256: " + sha + "\n");
    }
    return EXIT_OK;
}

int Pack(const std::vector<std::string>& args) {
    Arguments a;
    std::string problem;
    if (!ParseArguments(args, 1, {"--model", "--hardware", "--software", "--image", "-o", "--deploy"},
                        {}, &a, &problem))
        return Usage(problem);
    if (!a.operands.empty()) return Usage("pack takes no operand: " + a.operands[0]);
    for (const char* name : {"--model", "--hardware", "--software", "--image", "-o"})
        if (!a.options.count(name)) return Usage(std::string("pack needs ") + name);

    PackageContents c;
    const struct {
        const char* option;
        std::string* field;
    } texts[] = {{"--model", &c.model},
                 {"--hardware", &c.hardwareVersion},
                 {"--software", &c.softwareVersion}};
    for (const auto& t : texts) {
        if (a.options[t.option].empty()) return Failed(std::string(t.option) + " must not be empty");
        if (!Utf8ToCp936(a.options[t.option], t.field))
            return Failed(std::string(t.option) + " is not UTF-8 text that code page 936 can hold");
    }
    const ReadStatus image = ReadWholeFile(a.options["--image"], &c.image);
    if (image != READ_OK) return Failed(CannotRead("the image " + a.options["--image"], image));
    if (c.image.empty()) return Failed("the image is empty: a package must carry at least one byte");

    const std::string key = PackageKey(a.options["--deploy"]);
    if (key.empty()) return Rejected(kMsgKeyMissing);
    const std::string file = BuildPackageFile(c, key);
    if (file.empty()) return Failed("zlib could not compress the package");

    // The loader must read back exactly what was given; a text holding a
    // line break, a NUL or a field's key would not.
    PackageCheck check = CheckPackage(file, key);
    if (check.failure || check.contents.model != c.model ||
        check.contents.hardwareVersion != c.hardwareVersion ||
        check.contents.softwareVersion != c.softwareVersion || check.contents.image != c.image)
        return Failed(
            "the texts would not read back from the package: they must not hold a line break, "
            "a NUL or a field key (id=, ISPVer=, Firmware=, data=, in any letter case)");

    if (!WriteWholeFile(a.options["-o"], file)) return Failed("cannot write " + a.options["-o"]);
    return EXIT_OK;
}

}  // namespace mub::tool

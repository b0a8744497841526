// mubtool: makes and checks firmware packages for the people who prepare
// them, with the same judgement as the program's loader.
//
//   mubtool inspect [--json] [--deploy FILE] PACKAGE
//   mubtool pack --model M --hardware H --software S --image IMAGE.bin
//                -o OUT.mub [--deploy FILE]
//   mubtool upgrade PACKAGE --port N[=LABEL] [--port M ...] | --usb [--usb-label L]  (Windows)
//   mubtool upgrade PACKAGE --tty PATH[=LABEL] [--tty PATH ...]                      (Linux)
//                [--baud RATE] [--allow-same-version] [--allow-downgrade]
//                [--model-check-only] [--json] [--progress-json] [--log FILE]
//                [--station-name NAME]
//                [--deploy FILE]
//                [--station] [--wait SECONDS] [--retry N] [--dry-run]
//
// The key comes from the deployment file (deploy.ini beside the tool unless
// --deploy names another), never from the command line, and is never
// printed. Texts on the command line and in the output are UTF-8; inside
// the package they are code page 936.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/deployment.h"
#include "base/text.h"
#include "base/text_codec.h"
#include "package/package_format.h"
#include "package/package_texts.h"
#include "package/package_writer.h"
#include "package/sha256.h"
#include "console/platform.h"
#include "console/tool_text.h"
#include "console/upgrade.h"

namespace mub::tool {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_REJECTED = 1;
constexpr int EXIT_USAGE = 2;

#ifdef _WIN32
#define MUB_ENDPOINTS "--port N[=LABEL] [--port M[=LABEL] ...] [--usb [--usb-label LABEL]]"
#define MUB_ENDPOINT_HELP \
    "  --port N[=LABEL]     a machine on COM port N (1 to 255); once per machine. LABEL names\n" \
    "                       the machine in its record (a serial number, a bench position)\n" \
    "  --usb                a machine behind the bridge library BridgeMini.dll beside mubtool\n" \
    "  --usb-label LABEL    the label of the machine of --usb\n"
#else
#define MUB_ENDPOINTS "--tty PATH[=LABEL] [--tty PATH[=LABEL] ...]"
#define MUB_ENDPOINT_HELP \
    "  --tty PATH[=LABEL]   a machine on the serial line PATH (/dev/ttyUSB0); once per machine.\n" \
    "                       LABEL names the machine in its record (a serial number, a bench\n" \
    "                       position)\n"
#endif

const char kUsage[] =
    "usage: mubtool inspect [--json] [--deploy FILE] PACKAGE\n"
    "       mubtool pack --model M --hardware H --software S --image IMAGE.bin -o OUT.mub\n"
    "                    [--deploy FILE]\n"
    "       mubtool upgrade PACKAGE " MUB_ENDPOINTS "\n"
    "                    [--baud RATE] [--allow-same-version] [--allow-downgrade]\n"
    "                    [--model-check-only] [--json] [--progress-json] [--log FILE]\n"
    "                    [--station-name NAME]\n"
    "                    [--deploy FILE]\n"
    "                    [--station] [--wait SECONDS] [--retry N] [--dry-run]\n"
    "The key is read from the deployment file (default: deploy.ini beside mubtool).\n"
    "upgrade writes the package into every machine named, all at once, as the window's\n"
    "upgrade does, and writes each machine's record as soon as that machine ends:\n"
    MUB_ENDPOINT_HELP
    "  --baud RATE          4800, 9600, 19200, 38400, 51200, 57600, 102400 or 115200\n"
    "                       (default 115200)\n"
    "  --allow-same-version answer yes when the machine has the package's version already\n"
    "  --allow-downgrade    answer yes when the package is older than the machine's software\n"
    "                       (both questions are answered no without these)\n"
    "  --model-check-only   only read each machine's model and versions (no PACKAGE needed)\n"
    "  --json               one JSON line per machine instead of the summary line, and a last\n"
    "                       line {\"totals\": {...}}\n"
    "  --log FILE           append each record to FILE as a CSV row (a header line when the\n"
    "                       file is new); opened before any machine is contacted\n"
    "  --station-name NAME  the station in every record (default: the computer's name)\n"
    "  --progress-json      progress as JSON lines on standard error, one per event:\n"
    "                       {\"machine\", \"phase\", \"percent\", \"message\", \"time\"} and, when\n"
    "                       the phase is \"ended\", \"result\"; the phases, in order:\n"
    "                       connecting, identifying, checking, transferring, ending, ended\n"
    "  --station            keep every port serving until stopped: a machine, its record,\n"
    "                       then a wait until it is gone (2 s unanswered, or its port gone)\n"
    "                       before the next; the totals on standard error every minute\n"
    "  --wait SECONDS       look for a machine this long on each port, then record it\n"
    "                       not_found (default: the window's search; with --station, no end)\n"
    "  --retry N            run a machine again after timeout, link_lost, checksum or\n"
    "                       unconfirmed, at most N times, each run its own record\n"
    "  --dry-run            judge the package against each machine and stop before its\n"
    "                       update (no start byte; the machine stays as it was)\n"
    "Progress goes to standard error: on a terminal a board of one line per machine\n"
    "(a line of counts and the machines furthest behind when they do not all fit),\n"
    "otherwise a line with a time stamp whenever a machine's state changes.\n"
    "Before any machine is contacted, the deployment file (DeviceTag, and PackageKey for a\n"
    "package), every port (on Linux a terminal that exists; each device once, under\n"
    "whichever name) and the log are checked. The totals (ok, unconfirmed, failed, stopped,\n"
    "and each reason) end standard error.\n"
#ifndef _WIN32
    "Ctrl+C, SIGTERM and SIGHUP stop every machine at its next step.\n"
#else
    "Ctrl+C and closing the console stop every machine at its next step.\n"
#endif
    "Exit code 0 when every machine succeeded, 1 when any did not (unconfirmed too) or the\n"
    "package was refused, 2 on bad usage, a failed check before the start, or a log that\n"
    "could not be written.\n";

// No package the program's loader takes is larger, and no image that fits
// into a package is either: a larger file is too large without being read.
constexpr uint64_t LARGEST_FILE = 0x7FFFFFFF;

enum ReadStatus { READ_OK, READ_FAILED, READ_TOO_LARGE };

struct CloseFile {
    void operator()(FILE* f) const { std::fclose(f); }
};
using ScopedFile = std::unique_ptr<FILE, CloseFile>;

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

// "cannot read WHAT", and why when it is not the file system's refusal.
std::string CannotRead(const std::string& what, ReadStatus status) {
    return "cannot read " + what + (status == READ_TOO_LARGE ? ": too large" : "");
}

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

int Usage(const std::string& problem) {
    if (!problem.empty()) Print(stderr, "mubtool: " + problem + "\n");
    Print(stderr, kUsage);
    return EXIT_USAGE;
}

// A loader message (code page 936) on standard error, in UTF-8.
int Rejected(const char* message) {
    Print(stderr, Cp936ToUtf8ForDisplay(message) + "\n");
    return EXIT_REJECTED;
}

int Failed(const std::string& problem) {
    Print(stderr, "mubtool: " + problem + "\n");
    return EXIT_REJECTED;
}

Deployment ReadDeployment(const std::string& deployPath) {
    std::string text;
    const std::string path = deployPath.empty() ? ToolDirectory() + DEPLOYMENT_FILE_NAME : deployPath;
    if (ReadWholeFile(path, &text) != READ_OK) return Deployment{};
    return ParseDeployment(text);
}

std::string PackageKey(const std::string& deployPath) { return ReadDeployment(deployPath).packageKey; }

// Options of the form "--name VALUE", flags and plain operands.
struct Arguments {
    // The last value of each option, and all of them in order.
    std::map<std::string, std::string> options;
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> flags;
    std::vector<std::string> operands;
};

bool ParseArguments(const std::vector<std::string>& args, size_t first,
                    const std::vector<std::string>& valued, const std::vector<std::string>& flagNames,
                    Arguments* out, std::string* problem) {
    for (size_t k = first; k < args.size(); ++k) {
        const std::string& a = args[k];
        bool known = false;
        for (const std::string& name : valued) {
            if (a != name) continue;
            if (k + 1 >= args.size()) {
                *problem = a + " needs a value";
                return false;
            }
            out->options[name] = args[++k];
            out->values[name].push_back(args[k]);
            known = true;
        }
        for (const std::string& name : flagNames)
            if (a == name) {
                out->flags.push_back(name);
                known = true;
            }
        if (known) continue;
        if (a.size() > 1 && a[0] == '-') {
            *problem = "unknown option " + a;
            return false;
        }
        out->operands.push_back(a);
    }
    return true;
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

// "PATH=LABEL" or "N=LABEL": the endpoint and the operator's name for the
// machine on it (a serial number, a bench position), split at the first
// "=".
void SplitLabel(const std::string& value, std::string* where, std::string* label) {
    const size_t eq = value.find('=');
    *where = value.substr(0, eq);
    *label = eq == std::string::npos ? std::string() : value.substr(eq + 1);
}

std::vector<std::string> ValuesOf(const Arguments& a, const char* name) {
    auto it = a.values.find(name);
    return it == a.values.end() ? std::vector<std::string>() : it->second;
}

bool HasFlag(const Arguments& a, const char* name) {
    for (const std::string& flag : a.flags)
        if (flag == name) return true;
    return false;
}

// The machines of the command line, each once.
bool ParseEndpoints(const Arguments& a, std::vector<Endpoint>* endpoints, std::string* problem) {
    std::vector<std::string> seen;
    auto add = [&](Endpoint e) {
        for (const std::string& label : seen)
            if (label == e.label) {
                *problem = e.label + " is named twice";
                return false;
            }
        seen.push_back(e.label);
        endpoints->push_back(std::move(e));
        return true;
    };
    for (const std::string& value : ValuesOf(a, "--port")) {
        std::string port;
        Endpoint e;
        SplitLabel(value, &port, &e.machineLabel);
        char* end = nullptr;
        long n = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || n < 1 || n > 255) {
            *problem = "--port takes a COM port number from 1 to 255, not " + port;
            return false;
        }
        e.label = "COM" + std::to_string(n);
        e.portNumber = static_cast<int32_t>(n);
        if (!add(e)) return false;
    }
    for (const std::string& value : ValuesOf(a, "--tty")) {
        Endpoint e;
        SplitLabel(value, &e.ttyPath, &e.machineLabel);
        e.label = e.ttyPath;
        if (e.ttyPath.empty() || !add(e)) {
            if (e.ttyPath.empty()) *problem = "--tty takes a path";
            return false;
        }
    }
    if (HasFlag(a, "--usb")) {
        Endpoint e;
        e.label = "USB";
        e.mode = LinkMode::USB;
        auto label = a.options.find("--usb-label");
        if (label != a.options.end()) e.machineLabel = label->second;
        if (!add(e)) return false;
    } else if (a.options.count("--usb-label")) {
        *problem = "--usb-label names the machine of --usb";
        return false;
    }
    if (endpoints->empty()) {
        *problem = std::string("upgrade needs a machine: ") + MUB_ENDPOINTS;
        return false;
    }
    return true;
}

// Exit code 2 with the cause: nothing has been contacted.
int Preflight(const std::string& problem) {
    Print(stderr, "mubtool: " + problem + "\n");
    return EXIT_USAGE;
}

// --station, --wait, --retry and --dry-run.
bool ParseStationOptions(Arguments& a, UpgradeRequest* request, std::string* problem) {
    StationOptions& s = request->station;
    s.station = HasFlag(a, "--station");
    s.dryRun = HasFlag(a, "--dry-run");
    if (s.dryRun && request->modelCheckOnly) {
        *problem = "--dry-run judges a package: not with --model-check-only";
        return false;
    }
    int32_t waitMs = 0;
    if (a.options.count("--wait")) {
        // Seconds, with a fraction if need be; at most a day.
        const std::string& text = a.options["--wait"];
        char* end = nullptr;
        double seconds = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(seconds >= 0.001 && seconds <= 86400)) {
            *problem = "--wait takes a number of seconds from 0.001 to 86400, not " + text;
            return false;
        }
        waitMs = static_cast<int32_t>(seconds * 1000 + 0.5);
    }
    s.searchLimitMs = SearchLimitOf(s.station, waitMs);
    if (a.options.count("--retry")) {
        const std::string& text = a.options["--retry"];
        char* end = nullptr;
        long n = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || n < 0 || n > 1000) {
            *problem = "--retry takes a number of runs again from 0 to 1000, not " + text;
            return false;
        }
        s.retries = static_cast<int>(n);
    }
    return true;
}


int Upgrade(const std::vector<std::string>& args) {
    std::vector<std::string> valued = {"--baud", "--log", "--deploy", "--station-name",
                                       "--wait", "--retry"};
    std::vector<std::string> flags = {"--allow-same-version", "--allow-downgrade",
                                      "--model-check-only", "--json", "--progress-json",
                                      "--station", "--dry-run"};
    if (HAS_COM_PORTS) valued.push_back("--port");
    if (HAS_TTYS) valued.push_back("--tty");
    if (HAS_BRIDGE) {
        flags.push_back("--usb");
        valued.push_back("--usb-label");
    }
    Arguments a;
    std::string problem;
    if (!ParseArguments(args, 1, valued, flags, &a, &problem)) return Usage(problem);

    UpgradeRequest request;
    request.modelCheckOnly = HasFlag(a, "--model-check-only");
    request.progressJson = HasFlag(a, "--progress-json");
    request.answers.sameVersion = HasFlag(a, "--allow-same-version");
    request.answers.olderVersion = HasFlag(a, "--allow-downgrade");
    std::string logPath;
    if (a.options.count("--log")) {
        logPath = a.options["--log"];
        if (logPath.empty()) return Usage("--log takes a file");
    }
    if (a.operands.size() > 1 || (a.operands.empty() && !request.modelCheckOnly))
        return Usage("upgrade takes one package file");
    if (!ParseStationOptions(a, &request, &problem)) return Usage(problem);
    if (!ParseEndpoints(a, &request.endpoints, &problem)) return Usage(problem);
    if (a.options.count("--baud")) {
        request.baudIndex = -1;
        for (int i = 0; i < BAUD_ITEM_COUNT; ++i)
            if (a.options["--baud"] == BAUD_ITEMS[i].text) request.baudIndex = i;
        if (request.baudIndex < 0) return Usage("--baud takes one of the eight rates, not " + a.options["--baud"]);
    }
    RunContext context;
    context.station = a.options.count("--station-name") ? a.options["--station-name"] : HostName();
    context.run = NewRunId();

    // The preflight: everything a run needs that can be known before any
    // machine is contacted. The deployment file names the machines' tag,
    // and the key when a package goes in.
    const std::string deployPath =
        a.options["--deploy"].empty() ? ToolDirectory() + DEPLOYMENT_FILE_NAME : a.options["--deploy"];
    const Deployment deployment = ReadDeployment(deployPath);
    if (deployment.deviceTag.empty())
        return Preflight("the deployment file " + deployPath + " has no DeviceTag");
    if (!a.operands.empty() && deployment.packageKey.empty())
        return Preflight("the deployment file " + deployPath + " has no PackageKey");

    // Each device once, whatever the names it was given.
    std::vector<std::pair<std::string, std::string>> devices;
    for (const Endpoint& e : request.endpoints) {
        std::string device;
        if (!CheckEndpoint(e, &device, &problem)) return Preflight(problem);
        for (const auto& seen : devices)
            if (seen.first == device)
                return Preflight(e.label + " and " + seen.second + " are the same device (" +
                                 device + ")");
        devices.emplace_back(device, e.label);
    }

    // The package as the window's loader judges it; a detection reads none.
    PackageContents package;
    if (!a.operands.empty()) {
        std::string bytes;
        const ReadStatus read = ReadWholeFile(a.operands[0], &bytes);
        if (read != READ_OK) return Failed(CannotRead(a.operands[0], read));
        PackageCheck check = CheckPackage(std::move(bytes), deployment.packageKey);
        if (check.failure) return Rejected(check.failure);
        package = std::move(check.contents);
        // A detection writes no package into any machine: its records name
        // none.
        if (!request.modelCheckOnly) {
            context.packageFile = a.operands[0];
            context.packageModel = package.model;
            context.packageHardwareVersion = package.hardwareVersion;
            context.packageSoftwareVersion = package.softwareVersion;
            context.imageSha256 = Sha256Hex(package.image);
        }
    }

    RecordSink sink(context, HasFlag(a, "--json"));
    if (request.progressJson) sink.totalsAsJsonOnStandardError();
    if (!logPath.empty() && !sink.openLog(logPath, &problem)) return Preflight(problem);
    return RunUpgrades(request, package, deployment.deviceTag, sink);
}

}  // namespace
}  // namespace mub::tool

int main(int argc, char** argv) {
    using namespace mub::tool;
    PrepareStandardStreams();
    const std::vector<std::string> args = Utf8Arguments(argc, argv);
    if (args.empty()) return Usage("");
    try {
        if (args[0] == "inspect") return Inspect(args);
        if (args[0] == "pack") return Pack(args);
        if (args[0] == "upgrade") return Upgrade(args);
    } catch (const std::bad_alloc&) {
        // A package that could be read can still need more memory than
        // there is to inflate, decode or build; that is a failure to
        // report, not a reason to end without a word.
        return Failed("not enough memory for a package this large");
    } catch (const std::length_error&) {
        return Failed("not enough memory for a package this large");
    }
    if (args[0] == "--help" || args[0] == "-h") {
        Print(stdout, kUsage);
        return EXIT_OK;
    }
    return Usage("unknown command " + args[0]);
}

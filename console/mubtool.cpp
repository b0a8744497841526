// mubtool: makes and checks firmware packages for the people who prepare
// them, with the same judgement as the program's loader.
//
//   mubtool inspect [--json] [--deploy FILE] PACKAGE
//   mubtool pack --model M --hardware H --software S --image IMAGE.bin
//                -o OUT.mub [--deploy FILE]
//   mubtool upgrade PACKAGE --port N[=LABEL] [--port M ...] | --usb [--usb-label L]  (Windows)
//   mubtool upgrade PACKAGE --tty PATH[=LABEL] [--tty PATH ...]                      (Linux)
//                [--tcp HOST:PORT[=LABEL] ...] [--rfc2217 HOST:PORT[=LABEL] ...]      (both)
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
//
// This file holds the entry, the usage and the upgrade command, which it
// assembles from the command line (console/arguments.h) and hands to
// RunUpgrades; inspect and pack are in console/package_commands.cpp.
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/deployment.h"
#include "base/text_codec.h"
#include "package/package_format.h"
#include "package/sha256.h"
#include "console/arguments.h"
#include "console/mubtool.h"
#include "console/package_commands.h"
#include "console/platform.h"
#include "console/tool_text.h"
#include "console/upgrade.h"

namespace mub::tool {
namespace {

#ifdef _WIN32
#define MUB_ENDPOINT_HELP \
    "  --port N[=LABEL]     a machine on COM port N (1 to 255); once per machine. LABEL names\n" \
    "                       the machine in its record (a serial number, a bench position)\n" \
    "  --usb                a machine behind the bridge library BridgeMini.dll beside mubtool\n" \
    "  --usb-label LABEL    the label of the machine of --usb\n"
#else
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
    "                    " MUB_TCP_ENDPOINTS "\n"
    "                    [--baud RATE] [--allow-same-version] [--allow-downgrade]\n"
    "                    [--model-check-only] [--json] [--progress-json] [--log FILE]\n"
    "                    [--station-name NAME]\n"
    "                    [--deploy FILE]\n"
    "                    [--station] [--wait SECONDS] [--retry N] [--dry-run]\n"
    "The key is read from the deployment file (default: deploy.ini beside mubtool).\n"
    "upgrade writes the package into every machine named, all at once, as the window's\n"
    "upgrade does, and writes each machine's record as soon as that machine ends:\n"
    MUB_ENDPOINT_HELP
    "  --tcp HOST:PORT[=LABEL]\n"
    "                       a machine behind the network serial server at HOST:PORT (an IPv6\n"
    "                       address as [ADDRESS]:PORT), raw; once per machine, LABEL as above\n"
    "  --rfc2217 HOST:PORT[=LABEL]\n"
    "                       the same behind a server that speaks RFC 2217 (ser2net's\n"
    "                       telnet(rfc2217)): mubtool sets the server's port itself\n"
    "  --baud RATE          4800, 9600, 19200, 38400, 51200, 57600, 102400 or 115200\n"
    "                       (default 115200): the machine's line; for --tcp, the rate the\n"
    "                       server's port is set to; --rfc2217 sets it so, 8N1\n"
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
    "                       unconfirmed, at most N times, each run its own record (not after\n"
    "                       line_rate, which --baud puts right)\n"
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

// Exit code 2 with the cause: nothing has been contacted.
int Preflight(const std::string& problem) {
    Print(stderr, "mubtool: " + problem + "\n");
    return EXIT_USAGE;
}

int Upgrade(const std::vector<std::string>& args) {
    std::vector<std::string> valued = {"--baud", "--log", "--deploy", "--station-name",
                                       "--wait", "--retry", "--tcp", "--rfc2217"};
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
    if (!ParseBaud(a, &request.baudIndex, &problem)) return Usage(problem);
    // The operator's texts for the records, before anything else is looked
    // at: each goes into them whole or the command does not start.
    for (const Endpoint& e : request.endpoints) {
        const std::string problem = RecordTextProblem("the label of " + e.label, e.machineLabel);
        if (!problem.empty()) return Preflight(problem);
    }
    if (a.options.count("--station-name")) {
        const std::string problem = RecordTextProblem("--station-name", a.options["--station-name"]);
        if (!problem.empty()) return Preflight(problem);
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

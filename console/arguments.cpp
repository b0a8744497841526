#include "console/arguments.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "base/text_codec.h"
#include "console/platform.h"
#include "link/bridge.h"

namespace mub::tool {
namespace {

// "HOST:PORT" of a network serial server, or "[ADDRESS]:PORT" for an IPv6
// address, whose own colons would leave the port in doubt without the
// brackets. The host is only required here: it is resolved when the
// endpoint is checked. Empty when the form holds, else the problem.
std::string SplitTcpAddress(const std::string& option, const std::string& address, std::string* host,
                            uint16_t* port) {
    if (address.empty()) return option + " takes HOST:PORT";
    size_t colon;
    if (address[0] == '[') {
        const size_t close = address.find(']');
        colon = close == std::string::npos ? close : close + 1;
        if (colon >= address.size() || address[colon] != ':')
            return option + " takes [ADDRESS]:PORT for an IPv6 address, not " + address;
        *host = address.substr(1, close - 1);
    } else {
        colon = address.find(':');
        if (colon == std::string::npos) return option + " takes HOST:PORT, not " + address;
        *host = address.substr(0, colon);
        if (address.find(':', colon + 1) != std::string::npos)
            return option + " takes an IPv6 address in brackets, [ADDRESS]:PORT, not " + address;
        if (host->find_first_of("[]") != std::string::npos)
            return option + " takes HOST:PORT, not " + address;
    }
    if (host->empty()) return option + " takes HOST:PORT with a host, not " + address;
    const std::string digits = address.substr(colon + 1);
    if (digits.empty()) return option + " takes HOST:PORT with a port, not " + address;
    // Digits only: strtol would take a sign or leading blanks too.
    const long n = digits.find_first_not_of("0123456789") != std::string::npos
                       ? 0
                       : std::strtol(digits.c_str(), nullptr, 10);
    if (n < 1 || n > 65535) return option + " takes a TCP port from 1 to 65535, not " + digits;
    *port = static_cast<uint16_t>(n);
    return std::string();
}

}  // namespace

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
    // A network serial server, raw or speaking RFC 2217: "tcp:HOST:PORT" or
    // "rfc2217:HOST:PORT" in the records.
    for (const std::string option : {"--tcp", "--rfc2217"})
    for (const std::string& value : ValuesOf(a, option.c_str())) {
        std::string address;
        Endpoint e;
        SplitLabel(value, &address, &e.machineLabel);
        const std::string malformed = SplitTcpAddress(option, address, &e.tcpHost, &e.tcpPort);
        if (!malformed.empty()) {
            *problem = malformed;
            return false;
        }
        e.rfc2217 = option == "--rfc2217";
        const bool bracketed = address[0] == '[';
        e.label = option.substr(2) + ":" + (bracketed ? "[" + e.tcpHost + "]" : e.tcpHost) + ":" +
                  std::to_string(e.tcpPort);
        if (!add(e)) return false;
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
        *problem = std::string("upgrade needs a machine: ") + MUB_ENDPOINTS " " MUB_TCP_ENDPOINTS;
        return false;
    }
    return true;
}

std::string RecordTextProblem(const std::string& what, const std::string& utf8) {
    for (unsigned char c : utf8)
        if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", c);
            return what + " holds a control character (" + code + ")";
        }
    if (!IsUtf8(utf8)) return what + " is not UTF-8";
    std::string cp936;
    if (ConsoleTextIsCp936() && !Utf8ToCp936(utf8, &cp936))
        return what + " holds a character that code page 936 cannot write";
    return std::string();
}

bool ParseBaud(const Arguments& a, int* baudIndex, std::string* problem) {
    auto given = a.options.find("--baud");
    if (given == a.options.end()) return true;
    for (int i = 0; i < BAUD_ITEM_COUNT; ++i)
        if (given->second == BAUD_ITEMS[i].text) {
            *baudIndex = i;
            return true;
        }
    *problem = "--baud takes one of the eight rates, not " + given->second;
    return false;
}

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

}  // namespace mub::tool

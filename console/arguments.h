// mubtool's command line: options of the form "--name VALUE", flags and
// operands, and what the upgrade command reads from them, its machines and
// its station options.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "console/transport.h"
#include "console/upgrade.h"

// The options that name the upgrade's machines on this platform, as the
// usage shows them.
#ifdef _WIN32
#define MUB_ENDPOINTS "--port N[=LABEL] [--port M[=LABEL] ...] [--usb [--usb-label LABEL]]"
#else
#define MUB_ENDPOINTS "--tty PATH[=LABEL] [--tty PATH[=LABEL] ...]"
#endif
// Network serial servers, on either platform and beside the others.
#define MUB_TCP_ENDPOINTS "[--tcp HOST:PORT[=LABEL] ...] [--rfc2217 HOST:PORT[=LABEL] ...]"

namespace mub::tool {

// Options of the form "--name VALUE", flags and plain operands.
struct Arguments {
    // The last value of each option, and all of them in order.
    std::map<std::string, std::string> options;
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> flags;
    std::vector<std::string> operands;
};

// The arguments from args[first] on: each name of valued takes the next
// argument as its value, each of flagNames stands alone, and any other
// argument that starts with '-' is an unknown option. False with the
// problem in *problem.
bool ParseArguments(const std::vector<std::string>& args, size_t first,
                    const std::vector<std::string>& valued, const std::vector<std::string>& flagNames,
                    Arguments* out, std::string* problem);

// Every value of the option, in order; none when it was not given.
std::vector<std::string> ValuesOf(const Arguments& a, const char* name);
bool HasFlag(const Arguments& a, const char* name);

// "PATH=LABEL" or "N=LABEL": the endpoint and the operator's name for the
// machine on it (a serial number, a bench position), split at the first
// "=".
void SplitLabel(const std::string& value, std::string* where, std::string* label);

// The machines of the command line, each once. "--tcp HOST:PORT" names a
// machine behind a network serial server, "tcp:HOST:PORT" in the records
// (an IPv6 address keeps its brackets there, not in tcpHost); "--rfc2217
// HOST:PORT" one behind a server that speaks RFC 2217, "rfc2217:HOST:PORT".
bool ParseEndpoints(const Arguments& a, std::vector<Endpoint>* endpoints, std::string* problem);

// Whether a text of the operator's for the records (a label, the station's
// name) can go into them whole: empty when it can, else the problem, naming
// what. A control character would break the summary line or move the
// terminal's cursor; on Linux the text must be UTF-8, on Windows every
// character must have its code page 936 form (none is replaced, so that no
// two labels become one).
std::string RecordTextProblem(const std::string& what, const std::string& utf8);

// --baud: the rate of every machine's line, in the baud list (a network
// serial server's port included); left as it is when not given. False
// with the problem for a rate not in the list.
bool ParseBaud(const Arguments& a, int* baudIndex, std::string* problem);

// --station, --wait, --retry and --dry-run.
bool ParseStationOptions(Arguments& a, UpgradeRequest* request, std::string* problem);

}  // namespace mub::tool

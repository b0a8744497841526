// The upgrade command's machines as the command line names them: the form
// of each option's value, and the endpoint it becomes; and the rate their
// lines run at.
#include "console/arguments.h"

#include <gtest/gtest.h>

#include "link/bridge.h"

namespace mub::tool {
namespace {

// The endpoints of the arguments after "upgrade", or the problem.
bool Endpoints(const std::vector<std::string>& args, std::vector<Endpoint>* endpoints,
               std::string* problem) {
    std::vector<std::string> line = {"upgrade"};
    line.insert(line.end(), args.begin(), args.end());
    Arguments a;
    return ParseArguments(line, 1, {"--tcp", "--rfc2217", "--tty", "--port"}, {"--usb"}, &a,
                          problem) &&
           ParseEndpoints(a, endpoints, problem);
}

TEST(TcpEndpoint, HostAndPortBecomeAComEndpointLabelledTcp) {
    const struct {
        const char* value;
        const char* host;
        uint16_t port;
        const char* label;
        const char* machineLabel;
    } cases[] = {
        {"serial-box.local:4001", "serial-box.local", 4001, "tcp:serial-box.local:4001", ""},
        {"10.0.0.7:4001=bench 3", "10.0.0.7", 4001, "tcp:10.0.0.7:4001", "bench 3"},
        {"h:1", "h", 1, "tcp:h:1", ""},
        {"h:65535", "h", 65535, "tcp:h:65535", ""},
        // The same server however its port is written.
        {"h:0080", "h", 80, "tcp:h:80", ""},
        // An IPv6 address keeps its brackets in the records only.
        {"[::1]:5000=left", "::1", 5000, "tcp:[::1]:5000", "left"},
        {"[fe80::1%eth0]:23", "fe80::1%eth0", 23, "tcp:[fe80::1%eth0]:23", ""},
    };
    // A server that speaks RFC 2217 is written the same way, and named so.
    for (const bool rfc2217 : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(c.value);
            std::vector<Endpoint> endpoints;
            std::string problem;
            ASSERT_TRUE(Endpoints({rfc2217 ? "--rfc2217" : "--tcp", c.value}, &endpoints, &problem))
                << problem;
            ASSERT_EQ(endpoints.size(), 1u);
            const Endpoint& e = endpoints[0];
            EXPECT_EQ(e.mode, LinkMode::COM);
            EXPECT_EQ(e.tcpHost, c.host);
            EXPECT_EQ(e.tcpPort, c.port);
            EXPECT_EQ(e.rfc2217, rfc2217);
            EXPECT_EQ(e.label, rfc2217 ? "rfc2217" + std::string(c.label).substr(3) : c.label);
            EXPECT_EQ(e.machineLabel, c.machineLabel);
            EXPECT_EQ(e.ttyPath, "");
            EXPECT_EQ(e.portNumber, 0);
        }
}

TEST(TcpEndpoint, AMalformedAddressIsABadUsageThatSaysWhy) {
    const struct {
        const char* value;
        const char* problem;
    } cases[] = {
        {"host", "--tcp takes HOST:PORT, not host"},
        {":1", "--tcp takes HOST:PORT with a host, not :1"},
        {"h:0", "--tcp takes a TCP port from 1 to 65535, not 0"},
        {"h:70000", "--tcp takes a TCP port from 1 to 65535, not 70000"},
        {"h:", "--tcp takes HOST:PORT with a port, not h:"},
        {"h:4001x", "--tcp takes a TCP port from 1 to 65535, not 4001x"},
        {"h:+1", "--tcp takes a TCP port from 1 to 65535, not +1"},
        {"h:99999999999999999999", "--tcp takes a TCP port from 1 to 65535, not 99999999999999999999"},
        {"::1:5000", "--tcp takes an IPv6 address in brackets, [ADDRESS]:PORT, not ::1:5000"},
        {"[::1]5000", "--tcp takes [ADDRESS]:PORT for an IPv6 address, not [::1]5000"},
        {"[::1:5000", "--tcp takes [ADDRESS]:PORT for an IPv6 address, not [::1:5000"},
        {"[]:5000", "--tcp takes HOST:PORT with a host, not []:5000"},
        {"h]:5000", "--tcp takes HOST:PORT, not h]:5000"},
        {"=bench 3", "--tcp takes HOST:PORT"},
    };
    for (const std::string option : {"--tcp", "--rfc2217"})
        for (const auto& c : cases) {
            SCOPED_TRACE(option + " " + c.value);
            std::vector<Endpoint> endpoints;
            std::string problem;
            EXPECT_FALSE(Endpoints({option, c.value}, &endpoints, &problem));
            EXPECT_EQ(problem, option + std::string(c.problem).substr(5));
        }
}

TEST(TcpEndpoint, RepeatsAndMixesWithTheSerialLines) {
    std::vector<Endpoint> endpoints;
    std::string problem;
    ASSERT_TRUE(Endpoints({"--tcp", "a:1", "--rfc2217", "c:3", "--tty", "/dev/ttyUSB0", "--port",
                           "3", "--tcp", "b:2=x", "--usb", "--rfc2217", "[::1]:4=y"},
                          &endpoints, &problem))
        << problem;
    std::vector<std::string> labels;
    for (const Endpoint& e : endpoints) labels.push_back(e.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"COM3", "/dev/ttyUSB0", "tcp:a:1", "tcp:b:2",
                                                "rfc2217:c:3", "rfc2217:[::1]:4", "USB"}));
    // The same address raw and over RFC 2217 are two names here; the check
    // before the start finds them one server.
    endpoints.clear();
    EXPECT_TRUE(Endpoints({"--tcp", "a:1", "--rfc2217", "a:1"}, &endpoints, &problem)) << problem;
    EXPECT_FALSE(Endpoints({"--rfc2217", "a:1", "--rfc2217", "a:1"}, &endpoints, &problem));
    EXPECT_EQ(problem, "rfc2217:a:1 is named twice");
}

// --baud is the rate of every line, a network serial server's port as much
// as a tty: the answer bound over --tcp is reckoned from it.
TEST(BaudOption, IsTheRateOfEveryLineANetworkServersPortToo) {
    const struct {
        std::vector<std::string> args;
        int32_t rate;
    } cases[] = {
        {{"--tcp", "h:1"}, 115200},
        {{"--tcp", "h:1", "--baud", "9600"}, 9600},
        {{"--baud", "4800", "--tcp", "h:1", "--tty", "/dev/ttyUSB0"}, 4800},
        {{"--tty", "/dev/ttyUSB0", "--baud", "102400"}, 102400},
        // The last one given, as for every option.
        {{"--tcp", "h:1", "--baud", "9600", "--baud", "57600"}, 57600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> line = {"upgrade"};
        line.insert(line.end(), c.args.begin(), c.args.end());
        Arguments a;
        std::string problem;
        std::vector<Endpoint> endpoints;
        ASSERT_TRUE(ParseArguments(line, 1, {"--tcp", "--tty", "--baud"}, {}, &a, &problem) &&
                    ParseEndpoints(a, &endpoints, &problem))
            << problem;
        UpgradeRequest request;
        ASSERT_TRUE(ParseBaud(a, &request.baudIndex, &problem)) << problem;
        EXPECT_EQ(BAUD_ITEMS[request.baudIndex].rate, c.rate);
    }
}

TEST(BaudOption, ARateNotInTheListIsABadUsageThatNamesIt) {
    for (const char* rate : {"12345", "", "9600 ", "0x2580", "115200baud"}) {
        SCOPED_TRACE(rate);
        Arguments a;
        std::string problem;
        ASSERT_TRUE(ParseArguments({"upgrade", "--tcp", "h:1", "--baud", rate}, 1,
                                   {"--tcp", "--baud"}, {}, &a, &problem));
        int index = 7;
        EXPECT_FALSE(ParseBaud(a, &index, &problem));
        EXPECT_EQ(problem, std::string("--baud takes one of the eight rates, not ") + rate);
    }
}

}  // namespace
}  // namespace mub::tool

#include "console/transport.h"

#include "serial/rfc2217_line.h"
#include "serial/tcp_line.h"

namespace mub::tool {

std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint, RunClock& clock, RunState& run) {
    // A network only adds delay: the server's port runs at the rate given,
    // and no answer can come sooner than its frame takes on that line.
    if (!endpoint.tcpHost.empty() && endpoint.rfc2217)
        return std::make_unique<LineTransport>(
            std::make_unique<Rfc2217SerialLine>(endpoint.tcpHost, endpoint.tcpPort), clock, run);
    if (!endpoint.tcpHost.empty())
        return std::make_unique<LineTransport>(
            std::make_unique<TcpSerialLine>(endpoint.tcpHost, endpoint.tcpPort), clock, run);
    return PlatformTransport(endpoint, clock, run);
}

// A server is the address its name resolves to, and its port: one server
// named twice, by name and by address, or raw and over RFC 2217, is found
// out.
bool CheckEndpoint(const Endpoint& endpoint, std::string* device, std::string* problem) {
    if (endpoint.tcpHost.empty()) return CheckPlatformEndpoint(endpoint, device, problem);
    std::string address;
    if (!ResolveTcpServer(endpoint.tcpHost, endpoint.tcpPort, &address, problem)) return false;
    *device = "tcp " + address + " " + std::to_string(endpoint.tcpPort);
    return true;
}

}  // namespace mub::tool

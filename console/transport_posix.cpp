#include "console/transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serial/serial_line_posix.h"

namespace mub::tool {

const bool HAS_COM_PORTS = false;
const bool HAS_TTYS = true;
const bool HAS_BRIDGE = false;

std::unique_ptr<Transport> PlatformTransport(const Endpoint& endpoint, RunClock& clock, RunState& run) {
    return std::make_unique<LineTransport>(std::make_unique<TtySerialLine>(endpoint.ttyPath), clock,
                                           run);
}

bool CheckPlatformEndpoint(const Endpoint& endpoint, std::string* device, std::string* problem) {
    const std::string& path = endpoint.ttyPath;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *problem = path + ": " + std::strerror(errno);
        return false;
    }
    // Opened without becoming the controlling terminal and without waiting
    // for a modem line, as the line opens it, only to ask whether it is a
    // terminal: a regular file or /dev/null opens and is none.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *problem = path + ": " + std::strerror(errno);
        return false;
    }
    const bool terminal = isatty(fd) == 1;
    const int code = errno;
    ::close(fd);
    if (!terminal) {
        *problem = path + ": not a terminal (" + std::strerror(code) + ")";
        return false;
    }
    // A device node is the device it stands for, wherever it lies and under
    // whichever name (a link to it, ./x against x); anything else its file.
    *device = S_ISCHR(st.st_mode)
                  ? "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev))
                  : "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    return true;
}

}  // namespace mub::tool

#include "serial/serial_line_posix.h"

// termios2 sets any rate (51200 and 102400 have no B-constant); its header
// clashes with <termios.h>, so only the kernel's definitions are used.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace mub {
namespace {

// How long the reading thread waits for bytes before it looks again; close
// wakes it at once through its pipe.
constexpr int READ_WAIT_MS = 100;
// A write waits this long for room in the tty's queue before it gives up.
constexpr int WRITE_WAIT_MS = 2000;

bool SetRaw(int fd, int32_t baudRate) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baudRate);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &t) == 0;
}

std::string SystemError(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}

}  // namespace

bool TtySerialLine::open(int32_t, int32_t baudRate, SerialLineListener& listener) {
    close();
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    noSuchPath_ = fd < 0 && errno == ENOENT;
    if (fd < 0) {
        listener.onLinkError(SystemError(path_, errno));
        return false;
    }
    int wake[2];
    if (!SetRaw(fd, baudRate) || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        int code = errno;
        ::close(fd);
        listener.onLinkError(SystemError(path_, code));
        return false;
    }
    // What the tty held before this open belongs to nobody.
    ioctl(fd, TCFLSH, TCIOFLUSH);
    fd_ = fd;
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    listener_ = &listener;
    reader_ = std::thread(&TtySerialLine::read, this);
    return true;
}

void TtySerialLine::close() {
    if (fd_ < 0) return;
    char wake = 0;
    (void)!::write(wakeWrite_, &wake, 1);
    reader_.join();
    for (int* fd : {&fd_, &wakeRead_, &wakeWrite_}) {
        ::close(*fd);
        *fd = -1;
    }
    listener_ = nullptr;
}

bool TtySerialLine::send(const std::string& bytes) {
    if (fd_ < 0 || bytes.empty()) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        struct pollfd p = {fd_, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && ::poll(&p, 1, WRITE_WAIT_MS) <= 0) break;
    }
    return done > 0;
}

void TtySerialLine::purgeInput() {
    if (fd_ >= 0) ioctl(fd_, TCFLSH, TCIFLUSH);
}

void TtySerialLine::read() {
    uint8_t buffer[4096];
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(p, 2, READ_WAIT_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (p[1].revents & POLLIN)) return;
        if (p[0].revents & POLLIN) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                listener_->onLinkData(buffer, static_cast<int32_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        }
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL | POLLIN)) {
            // The other end is gone (an adapter pulled out, a pseudo-terminal
            // whose peer closed): the link is lost; nothing more will come
            // until the line is opened again.
            listener_->onLinkError(path_ + ": the line was lost");
            // Wait for close, which still has to come.
            struct pollfd w = {wakeRead_, POLLIN, 0};
            while (::poll(&w, 1, -1) < 0 && errno == EINTR) {
            }
            return;
        }
    }
}

}  // namespace mub

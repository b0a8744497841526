// wire_host: a host for the bench written straight from the wire protocol,
// with nothing of the program's link code, so that what a tty itself allows
// can be told apart from what the program adds. It upgrades one machine
// over a tty with plain poll, read and write: probe until the loader answers
// its tag, echo the tag, read model, hardware and software version, send the
// start byte, answer the loader's identity questions, wait for "C", send the
// image in 133-byte frames that each wait for ACK or NAK, then the end of
// image.
//
//   wire_host --tty PATH --image FILE --tag TAG --model M --hardware H
//             --software S [--baud N]
//
// The image is the raw firmware (not a package); the last block is filled
// with 0xFF. Prints the machine's identity and "done N blocks, R resends"
// on stdout; exits 0 once the end of image is on the line, 1 on any
// failure, 2 on a bad command line.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

constexpr uint8_t PROBE = 0x7F;
constexpr uint8_t START = 0x5E;
constexpr uint8_t BLOCK_REQUEST = 'C';
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t EOT = 0x04;
constexpr size_t BLOCK = 128;

// The loader's pace: a probe's answer within 100 ms, an identity frame
// within 200 ms, the next question or "C" within 2 s, a block's reply
// within 1 s; the machine is given 10 s to answer its first probe.
constexpr int PROBE_WAIT_MS = 100;
constexpr int FRAME_WAIT_MS = 200;
constexpr int QUESTION_WAIT_MS = 2000;
constexpr int REPLY_WAIT_MS = 1000;
constexpr int SEARCH_MS = 10000;
constexpr int MAX_FAILURES_IN_A_ROW = 4;
constexpr int MAX_FAILURES = 11;

int64_t NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

speed_t SpeedOf(long baud) {
    switch (baud) {
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        default: return B115200;
    }
}

class Tty {
public:
    bool Open(const std::string& path, long baud) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return false;
        termios t;
        if (tcgetattr(fd_, &t) != 0) return false;
        cfmakeraw(&t);
        cfsetspeed(&t, SpeedOf(baud));
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return false;
        tcflush(fd_, TCIOFLUSH);
        return true;
    }
    ~Tty() {
        if (fd_ >= 0) {
            tcdrain(fd_);
            ::close(fd_);
        }
    }

    bool Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, REPLY_WAIT_MS) <= 0) return false;
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }

    // Up to count bytes, waiting at most waitMs for all of them; what came.
    std::string Read(size_t count, int waitMs) {
        std::string got;
        int64_t deadline = NowMs() + waitMs;
        while (got.size() < count) {
            int64_t left = deadline - NowMs();
            if (left < 0) break;
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, int(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buffer[256];
            size_t want = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
            ssize_t n = ::read(fd_, buffer, want);
            if (n > 0) {
                got.append(buffer, size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR) ||
                       (p.revents & (POLLHUP | POLLERR))) {
                break;
            }
        }
        return got;
    }

    // One byte within waitMs, or -1.
    int ReadByte(int waitMs) {
        std::string b = Read(1, waitMs);
        return b.empty() ? -1 : static_cast<uint8_t>(b[0]);
    }

private:
    int fd_ = -1;
};

uint16_t Sum16(const std::string& bytes, size_t from = 0, size_t length = std::string::npos) {
    uint16_t sum = 0;
    size_t end = length == std::string::npos ? bytes.size() : from + length;
    for (size_t i = from; i < end; ++i) sum = uint16_t(sum + static_cast<uint8_t>(bytes[i]));
    return sum;
}

std::string Frame(const std::string& text) {
    uint16_t sum = Sum16(text);
    std::string f = {'\x01', '\xA5', char(text.size() & 0xFF)};
    f += text;
    f += char(sum >> 8);
    f += char(sum & 0xFF);
    return f;
}

// A reply frame's payload, or false when none came whole and checked.
bool ReadFrame(Tty& tty, std::string* payload) {
    std::string head = tty.Read(3, FRAME_WAIT_MS);
    if (head.size() < 3 || uint8_t(head[0]) != 0x01 || uint8_t(head[1]) != 0xA5) return false;
    size_t n = uint8_t(head[2]);
    std::string rest = tty.Read(n + 2, FRAME_WAIT_MS);
    if (rest.size() != n + 2) return false;
    uint16_t sum = Sum16(rest, 0, n);
    if (uint8_t(rest[n]) != (sum >> 8) || uint8_t(rest[n + 1]) != (sum & 0xFF)) return false;
    *payload = rest.substr(0, n);
    return true;
}

int Fail(const char* what) {
    std::fprintf(stderr, "wire_host: %s\n", what);
    return 1;
}

int Usage(const char* what) {
    std::fprintf(stderr,
                 "wire_host: %s\nusage: wire_host --tty PATH --image FILE --tag TAG --model M "
                 "--hardware H --software S [--baud N]\n",
                 what);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> o = {{"--baud", "115200"}};
    for (int i = 1; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
    if (argc % 2 == 0) return Usage("every option takes a value");
    for (const char* need : {"--tty", "--image", "--tag", "--model", "--hardware", "--software"})
        if (o[need].empty()) return Usage((std::string("missing ") + need).c_str());

    std::ifstream file(o["--image"], std::ios::binary);
    if (!file) return Usage("cannot read the image");
    std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t blocks = (image.size() + BLOCK - 1) / BLOCK;
    image.resize(blocks * BLOCK, '\xFF');
    const std::string tag = o["--tag"];

    Tty tty;
    if (!tty.Open(o["--tty"], std::stol(o["--baud"])))
        return Fail((o["--tty"] + ": " + std::strerror(errno)).c_str());

    // Connect: probe until the tag comes, then echo it.
    bool found = false;
    for (int64_t until = NowMs() + SEARCH_MS; !found && NowMs() < until;) {
        if (!tty.Write(std::string(1, char(PROBE)))) return Fail("the line was lost");
        found = tty.Read(tag.size(), PROBE_WAIT_MS) == tag;
    }
    if (!found) return Fail("no machine answered");
    if (!tty.Write(tag) || tty.Read(tag.size(), PROBE_WAIT_MS) != tag)
        return Fail("the tag was not echoed");

    // The machine's identity.
    for (char query : {'M', 'P', 'F'}) {
        std::string payload;
        if (!tty.Write(std::string(1, query)) || !ReadFrame(tty, &payload))
            return Fail("no identity answer");
        std::printf("%c %s\n", query, payload.c_str());
    }

    // Start, and the loader's questions until it asks for the first block.
    const std::map<int, std::string> answers = {
        {'M', Frame(o["--model"])}, {'P', Frame(o["--hardware"])}, {'F', Frame(o["--software"])}};
    if (!tty.Write(std::string(1, char(START)))) return Fail("the line was lost");
    for (;;) {
        int b = tty.ReadByte(QUESTION_WAIT_MS);
        if (b < 0) return Fail("no block request");
        if (b == BLOCK_REQUEST) break;
        auto answer = answers.find(b);
        if (answer != answers.end() && !tty.Write(answer->second)) return Fail("the line was lost");
    }

    // The blocks: each frame waits for its reply; a NAK or silence sends
    // the same data again under the next sequence number.
    uint8_t sequence = 0;
    int inARow = 0, failures = 0;
    std::string frame(3 + BLOCK + 2, '\0');
    for (size_t n = 0; n < blocks;) {
        ++sequence;
        frame[0] = '\x01';
        frame[1] = char(sequence);
        frame[2] = char(255 - sequence);
        frame.replace(3, BLOCK, image, n * BLOCK, BLOCK);
        uint16_t sum = Sum16(image, n * BLOCK, BLOCK);
        frame[3 + BLOCK] = char(sum >> 8);
        frame[4 + BLOCK] = char(sum & 0xFF);
        if (!tty.Write(frame)) return Fail("the line was lost");
        int reply = tty.ReadByte(REPLY_WAIT_MS);
        if (reply == ACK) {
            inARow = 0;
            ++n;
            continue;
        }
        if (reply == CAN) return Fail("the image does not fit the chip");
        if (reply == EOT) return Fail("checksum error");
        ++inARow;
        ++failures;
        if (inARow >= MAX_FAILURES_IN_A_ROW || failures >= MAX_FAILURES)
            return Fail("too many failures");
    }
    if (!tty.Write(std::string("\x04\x00\x00\x00", 4))) return Fail("the line was lost");
    std::printf("done %zu blocks, %d resends\n", blocks, failures);
    return 0;
}

// What a purge costs the exchange it comes before, over a network line:
// frames of 133 bytes, each answered by one byte from a responder on the
// machine's end of a pseudo-terminal pair behind the server, sent through
// the line with and without a purge before each (the identity's questions
// go out purged, the block frames without). Rounds alternate the two, in
// an order that turns each round.
//
//   purge_bench --rfc2217 HOST:PORT | --tcp HOST:PORT --machine PTY
//               [--frames N] [--rounds R]
//
// Prints each round and the medians: microseconds an exchange takes each
// way, and their difference, the purge's cost per frame.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/rfc2217_line.h"
#include "serial/tcp_line.h"

namespace {

constexpr size_t FRAME = 133;
constexpr uint8_t ANSWER = 0x06;

// Counts the answers the line hands over.
class Answers : public mub::SerialLineListener {
public:
    void onLinkData(const uint8_t* bytes, int32_t count) override {
        std::lock_guard<std::mutex> hold(lock_);
        for (int32_t i = 0; i < count; ++i) heard_ += bytes[i] == ANSWER;
        changed_.notify_all();
    }
    void onLinkEvent(int32_t) override {}
    void onLinkLineState(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void onLinkError(const std::string& text) override {
        std::fprintf(stderr, "purge_bench: %s\n", text.c_str());
        std::exit(1);
    }
    void await(long count) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!changed_.wait_for(hold, std::chrono::seconds(5), [&] { return heard_ >= count; })) {
            std::fprintf(stderr, "purge_bench: no answer to frame %ld\n", count);
            std::exit(1);
        }
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    long heard_ = 0;
};

// The machine's end: one answer to every frame that has come whole.
void Respond(int fd, const std::atomic<bool>& stop) {
    size_t taken = 0;
    uint8_t buffer[4096];
    while (!stop) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        taken += static_cast<size_t>(n);
        for (; taken >= FRAME; taken -= FRAME) {
            const uint8_t answer = ANSWER;
            if (::write(fd, &answer, 1) != 1) return;
        }
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind, address, machine;
    long frames = 2000, rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rfc2217" || option == "--tcp") {
            kind = option;
            address = argv[i + 1];
        } else if (option == "--machine") {
            machine = argv[i + 1];
        } else if (option == "--frames") {
            frames = std::atol(argv[i + 1]);
        } else if (option == "--rounds") {
            rounds = std::atol(argv[i + 1]);
        }
    }
    const size_t colon = address.rfind(':');
    if (kind.empty() || machine.empty() || colon == std::string::npos || frames < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: purge_bench --rfc2217 HOST:PORT | --tcp HOST:PORT "
                             "--machine PTY [--frames N] [--rounds R]\n");
        return 2;
    }
    const std::string host = address.substr(0, colon);
    const auto port = static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1));

    const int fd = ::open(machine.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        std::perror(machine.c_str());
        return 1;
    }
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    std::atomic<bool> stop{false};
    std::thread responder(Respond, fd, std::cref(stop));

    std::unique_ptr<mub::SerialLine> line;
    if (kind == "--rfc2217")
        line = std::make_unique<mub::Rfc2217SerialLine>(host, port);
    else
        line = std::make_unique<mub::TcpSerialLine>(host, port);
    Answers answers;
    if (!line->open(0, 115200, answers)) return 1;
    const std::string frame(FRAME, '\x5a');

    long sent = 0;
    std::vector<double> plain, purged;
    for (long r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool purging = (turn + r) % 2 == 1;
            const auto t0 = std::chrono::steady_clock::now();
            for (long i = 0; i < frames; ++i) {
                if (purging) line->purgeInput();
                if (!line->send(frame)) return 1;
                answers.await(++sent);
            }
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count() / static_cast<double>(frames);
            (purging ? purged : plain).push_back(us);
        }
        std::printf("round %ld: an exchange %.1f us plain, %.1f us purged\n", r + 1, plain.back(),
                    purged.back());
    }
    line->close();
    stop = true;
    responder.join();
    ::close(fd);
    const double p = Median(plain), q = Median(purged);
    std::printf("%s, medians of %ld rounds of %ld frames: an exchange %.1f us plain, %.1f us "
                "purged: a purge costs %.1f us a frame (purged / plain %.4f)\n",
                kind.c_str() + 2, rounds, frames, p, q, q - p, q / p);
    return 0;
}

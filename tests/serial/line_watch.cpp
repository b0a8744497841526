// A network line held open until it is lost, for server_power_test.py:
//
//   line_watch --tcp HOST:PORT | --rfc2217 HOST:PORT [--send-every-ms N]
//
// Prints "open" once the line is open (or "failed: TEXT" and exits 1),
// sends a byte every N milliseconds when N is given (a line whose bytes go
// unacknowledged) or nothing (a quiet line), and prints "lost: TEXT" and
// exits 0 when the line reports its loss. Runs until then or until killed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "serial/rfc2217_line.h"
#include "serial/tcp_line.h"

namespace {

class Watch : public mub::SerialLineListener {
public:
    void onLinkData(const uint8_t*, int32_t) override {}
    void onLinkEvent(int32_t) override {}
    void onLinkLineState(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void onLinkError(const std::string& text) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (text_.empty()) text_ = text;
        changed_.notify_all();
    }
    // The text of the loss, once it has come within ms; empty before.
    std::string lostWithin(int ms) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return !text_.empty(); });
        return text_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::string text_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string kind, address;
    int everyMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--tcp" || option == "--rfc2217") {
            kind = option;
            address = argv[i + 1];
        } else if (option == "--send-every-ms") {
            everyMs = std::atoi(argv[i + 1]);
        }
    }
    const size_t colon = address.rfind(':');
    if (kind.empty() || colon == std::string::npos) {
        std::fprintf(stderr, "usage: line_watch --tcp HOST:PORT | --rfc2217 HOST:PORT "
                             "[--send-every-ms N]\n");
        return 2;
    }
    const std::string host = address.substr(0, colon);
    const auto port = static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1));
    std::unique_ptr<mub::SerialLine> line;
    if (kind == "--rfc2217")
        line = std::make_unique<mub::Rfc2217SerialLine>(host, port);
    else
        line = std::make_unique<mub::TcpSerialLine>(host, port);
    Watch watch;
    if (!line->open(0, 115200, watch)) {
        std::printf("failed: %s\n", watch.lostWithin(0).c_str());
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);
    for (;;) {
        const std::string lost = watch.lostWithin(everyMs > 0 ? everyMs : 1000);
        if (!lost.empty()) {
            std::printf("lost: %s\n", lost.c_str());
            return 0;
        }
        if (everyMs > 0) line->send("?");
    }
}

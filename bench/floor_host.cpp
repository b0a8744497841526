// The floor of an upgrade over the bridge: nothing but the library calls
// that the tool makes for one upgrade (connect, mode, probe, tag echo, the
// three queries, the start byte, the identity answers, the block frames
// with their one-byte reads, the end of image), in the tool's order, with
// its time-outs, and no window, no wait and no drawing between them. Loads
// BridgeMini.dll from its own folder, as the tool does:
//   floor_host.exe IMAGE_FILE BAUD_INDEX TAG MODEL HARDWARE SOFTWARE
// Prints "elapsed_ms N blocks N resends N" (N ms from the block request to
// the end of image, as the tool's 耗时) or a line that says what failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "link/bridge_win.h"
#include "link/connect.h"
#include "link/bridge_channel.h"
#include "link/link.h"
#include "link/transfer.h"

namespace {

using namespace mub;

LibraryBridge g_bridge;
BridgeConfig g_config = PROGRAM_BRIDGE_CONFIG;

uint32_t Send(const std::string& bytes) {
    g_config.writeTimeout = LINK_MS_PER_BYTE * static_cast<int32_t>(bytes.size());
    int32_t written = 0;
    return g_bridge.write(g_config, reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<int32_t>(bytes.size()), &written);
}

std::string Read(size_t count, int32_t timeoutMs) {
    std::string buffer(count, '\0');
    g_config.readTimeout = timeoutMs;
    int32_t n = 0;
    g_bridge.read(g_config, reinterpret_cast<uint8_t*>(&buffer[0]), static_cast<int32_t>(count), &n);
    int16_t got = static_cast<int16_t>(n);
    buffer.resize(got > 0 ? std::min<size_t>(static_cast<size_t>(got), count) : 0);
    return buffer;
}

std::string ReadFrame() {
    std::string header = Read(3, 60);
    if (header.size() < 3) return std::string();
    size_t rest = static_cast<uint8_t>(header[2]) + 2u;
    return header + Read(rest, LINK_MS_PER_BYTE * static_cast<int32_t>(rest));
}

double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

int Fail(const char* what) {
    std::printf("failed: %s\n", what);
    g_bridge.disconnect(g_config);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: floor_host IMAGE_FILE BAUD_INDEX TAG MODEL HARDWARE SOFTWARE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BridgeMode mode = MakeBridgeMode(std::atoi(argv[2]));
    const std::string tag = argv[3];
    const std::string identity[3] = {argv[4], argv[5], argv[6]};

    // Connect and identify.
    while (g_bridge.connect(g_config, BRIDGE_DEVICE_NUMBER) != 0) g_bridge.clear(g_config);
    g_bridge.clear(g_config);
    g_bridge.setMode(g_config, mode, sizeof mode.bytes);
    do {
        if (Send(std::string(1, static_cast<char>(PROBE_BYTE))) != 0) return Fail("probe");
    } while (Read(tag.size(), LINK_MS_PER_BYTE * static_cast<int32_t>(tag.size())) != tag);
    if (Send(tag) != 0 || Read(tag.size(), LINK_MS_PER_BYTE * static_cast<int32_t>(tag.size())) != tag)
        return Fail("tag echo");
    for (char query : {QUERY_MODEL, QUERY_HARDWARE_VERSION, QUERY_SOFTWARE_VERSION}) {
        std::string payload;
        if (Send(std::string(1, query)) != 0 || !ParseReplyFrame(ReadFrame(), &payload))
            return Fail("query");
        g_bridge.clear(g_config);
    }

    // The start byte, the loader's questions, its block request.
    if (Send(std::string(1, static_cast<char>(START_UPDATE))) != 0) return Fail("start");
    const double askedUntil = NowMs() + 2000;
    for (;;) {
        std::string b = Read(1, LINK_MS_PER_BYTE);
        if (b.empty()) {
            if (NowMs() > askedUntil) return Fail("no block request");
            continue;
        }
        if (b[0] == static_cast<char>(BLOCK_REQUEST)) break;
        const char* questions = "MPF";
        for (int i = 0; i < 3; ++i)
            if (b[0] == questions[i]) Send(BuildReplyFrame(identity[i]));
    }

    // The blocks, each until the machine takes it.
    const double start = NowMs();
    const size_t blocks = (image.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
    uint8_t sequence = 0;
    int resends = 0;
    for (size_t n = 0; n < blocks;) {
        if (Send(BuildBlockFrame(image, n, ++sequence)) != 0) return Fail("block");
        const double until = NowMs() + 1000;
        std::string answer;
        while (answer.empty() && NowMs() < until) answer = Read(1, LINK_MS_PER_BYTE);
        if (!answer.empty() && answer[0] == static_cast<char>(ACK)) {
            ++n;
            continue;
        }
        if (answer.empty()) g_bridge.clear(g_config);
        if (!answer.empty() && answer[0] != static_cast<char>(NAK)) return Fail("block answer");
        if (++resends > 10) return Fail("resends");
    }
    Send(std::string("\x04\x00\x00\x00", 4));
    const double elapsed = NowMs() - start;
    g_bridge.disconnect(g_config);
    std::printf("elapsed_ms %.0f blocks %zu resends %d\n", elapsed, blocks, resends);
    return 0;
}

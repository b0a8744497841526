// libFuzzer target over a whole upgrade against a machine that answers
// anything: the upgrade command runs over the USB link, whose bridge hands
// every read the next bytes of the input, on the virtual clock of the
// test window, so that every wait of the link costs no real time.
//
// Input: a byte of choices (the operator's answers, a production window),
// the image's length in blocks and bytes, when the operator presses stop
// (0: never), then the machine's side of the line, byte after byte. Once
// the input has run out the machine is silent.
//
// Whatever the machine says, the run ends within bounded virtual time,
// leaves no operation active and the link closed, and counts an upgrade
// only when the machine acknowledged every block of the image, each right
// after its frame was written, and the end of the image went out last.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/window_seat.h"
#include "base/resource_ids.h"
#include "link/bridge_channel.h"
#include "link/link.h"
#include "link/link_texts.h"
#include "link/run_control.h"
#include "link/transfer.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/fake_shell.h"

namespace {

using mub::test::FakeShell;

// An operator who never presses stop still gives up at last: without it an
// unanswered probe over USB goes on for ever, as it should.
constexpr uint64_t GIVE_UP_US = 60ull * 1000000;
constexpr uint64_t STOP_STEP_US = 50000;
// What a read costs that gets all it asked for, per byte.
constexpr uint64_t BYTE_US = 100;
const std::string kEndOfImage("\x04\x00\x00\x00", 4);

// The machine's side: every read takes the next bytes of the input; a read
// that gets less than it asked for waits out its time-out.
class ScriptedBridge : public mub::Bridge {
public:
    ScriptedBridge(FakeShell& shell, const uint8_t* script, size_t size, const std::string& padded)
        : shell_(shell), script_(script), size_(size), padded_(padded),
          acked_(padded.size() / mub::BLOCK_SIZE, false) {}

    uint32_t connect(mub::BridgeConfig&, int32_t) override {
        connected = true;
        return 0;
    }
    uint32_t disconnect(mub::BridgeConfig&) override {
        connected = false;
        return 0;
    }
    uint32_t setMode(mub::BridgeConfig&, mub::BridgeMode&, int32_t) override { return 0; }
    uint32_t write(mub::BridgeConfig&, const uint8_t* data, int32_t length,
                   int32_t* written) override {
        Check(length >= 0 && (length == 0 || data != nullptr));
        std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        lastBlock_ = BlockOf(bytes);
        if (lastBlock_ >= 0) ++blockFrames;
        writes.push_back(std::move(bytes));
        *written = length;
        shell_.clock.AdvanceUs(BYTE_US * static_cast<uint64_t>(length));
        return 0;
    }
    uint32_t read(mub::BridgeConfig& config, uint8_t* buffer, int32_t length,
                  int32_t* count) override {
        Check(length >= 0);
        const size_t n = std::min(static_cast<size_t>(length), size_ - at_);
        if (n > 0) std::memcpy(buffer, script_ + at_, n);
        at_ += n;
        *count = static_cast<int32_t>(n);
        if (n < static_cast<size_t>(length))
            shell_.clock.AdvanceUs(static_cast<uint64_t>(std::max(config.readTimeout, 0)) * 1000);
        else
            shell_.clock.AdvanceUs(BYTE_US * n);
        // What the transfer takes from a poll is its last byte.
        if (n > 0 && buffer[n - 1] == mub::ACK && lastBlock_ >= 0) acked_[lastBlock_] = true;
        return 0;
    }
    uint32_t clear(mub::BridgeConfig&) override { return 0; }

    bool everyBlockAcknowledged() const {
        return std::all_of(acked_.begin(), acked_.end(), [](bool a) { return a; });
    }

    bool connected = false;
    std::vector<std::string> writes;
    size_t blockFrames = 0;

private:
    // The block of the image that a write carries in a well-formed block
    // frame; -1 for anything else.
    int BlockOf(const std::string& bytes) const {
        if (bytes.size() != mub::BLOCK_FRAME_SIZE || bytes[0] != '\x01') return -1;
        const std::string data = bytes.substr(3, mub::BLOCK_SIZE);
        for (size_t k = 0; k < acked_.size(); ++k)
            if (padded_.compare(k * mub::BLOCK_SIZE, mub::BLOCK_SIZE, data) == 0)
                return static_cast<int>(k);
        return -1;
    }

    FakeShell& shell_;
    const uint8_t* script_;
    size_t size_;
    size_t at_ = 0;
    const std::string& padded_;
    std::vector<bool> acked_;
    int lastBlock_ = -1;
};

// The USB link never opens a port; a line that has none.
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t choices = data[0];
    // Up to five blocks, the last one full or short; every block differs
    // from the others, so that a frame names the block it carries.
    const size_t length = (data[1] % 5) * mub::BLOCK_SIZE + 1 + data[2] % mub::BLOCK_SIZE;
    const uint64_t stopAt = data[3] == 0 ? GIVE_UP_US : std::min(GIVE_UP_US, data[3] * STOP_STEP_US);
    const uint8_t* script = data + 4;
    const size_t scriptSize = size - 4;

    std::string image(length, '\0');
    for (size_t i = 0; i < length; ++i)
        image[i] = static_cast<char>(i % mub::BLOCK_SIZE == 0 ? i / mub::BLOCK_SIZE : i * 7);
    std::string padded = image;
    padded.resize((length + mub::BLOCK_SIZE - 1) / mub::BLOCK_SIZE * mub::BLOCK_SIZE,
                  static_cast<char>(mub::BLOCK_FILL));
    const size_t blocks = padded.size() / mub::BLOCK_SIZE;

    FakeShell shell;
    ScriptedBridge bridge(shell, script, scriptSize, padded);
    mub::BridgeConfig config = mub::PROGRAM_BRIDGE_CONFIG;
    mub::BridgeChannel channel(bridge, config);
    mub::RunState run;
    std::string port = "COM3";
    std::atomic<bool> loaded{true};
    mub::WindowSeat seat{shell};
    mub::Link link{seat, shell, channel, mub::Reach::BRIDGE, run, port, "VQ7A", loaded, image};

    shell.texts[IDC_UPGRADE] = mub::kCaptionUpgrade;
    shell.texts[IDC_DETECT] = mub::kCaptionDetect;
    shell.texts[IDC_PACKAGE_MODEL] = "VQ-2000";
    shell.texts[IDC_PACKAGE_HARDWARE] = "H1";
    shell.texts[IDC_PACKAGE_SOFTWARE] = "2.00";
    shell.texts[IDC_COUNT] = "0";
    shell.baudIndex = 7;
    shell.windowCaption = (choices & 1) ? std::string("Tool ") + mub::kProductionTitleEnd : "Tool";
    for (int answer : {choices & 2, choices & 4})
        shell.answers.push_back(answer ? mub::MB_ANSWER_YES : mub::MB_ANSWER_NO);
    // The second press of the button, inside a wait of the first.
    shell.at(stopAt, [&link]() { mub::ToggleUpgrade(link); });

    mub::ToggleUpgrade(link);

    // Once stopped, a run ends after its current wait; the machine can
    // draw that out only with the bytes it has left.
    Check(shell.nowUs() <= stopAt + 30000000 + scriptSize * 10000);
    Check(!run.OperationActive);
    Check(!bridge.connected);
    Check(shell.texts[IDC_UPGRADE] == mub::kCaptionUpgrade);
    const std::string count = shell.texts[IDC_COUNT];
    Check(count == "0" || count == "1");
    if (count == "1") {
        Check(bridge.blockFrames >= blocks);
        Check(bridge.everyBlockAcknowledged());
        Check(!bridge.writes.empty() && bridge.writes.back() == kEndOfImage);
    }
    return 0;
}

// libFuzzer target over the reply frame. Arbitrary bytes must parse without
// a fault, a frame that parses must be exactly the frame its payload builds,
// and the machine's own reader, kept apart from the program's on purpose,
// must agree with it on every input: a disagreement means that one side
// accepts what the other never sends.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/link.h"
#include "tools/emulator/machine_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    std::string payload = "unchanged";
    const bool parsed = mub::ParseReplyFrame(bytes, &payload);
    if (parsed) {
        if (payload.size() + 5 != bytes.size()) std::abort();
        if (mub::BuildReplyFrame(payload) != bytes) std::abort();
    } else if (payload != "unchanged") {
        // A refused frame leaves the caller's payload alone.
        std::abort();
    }

    std::string machinePayload;
    if (mub::emu::ReadAnswerFrame(bytes, &machinePayload) != parsed) std::abort();
    if (parsed && machinePayload != payload) std::abort();

    // Every payload the length byte can carry comes back whole.
    const std::string sent = bytes.substr(0, 255);
    std::string back;
    const std::string frame = mub::BuildReplyFrame(sent);
    if (!mub::ParseReplyFrame(frame, &back) || back != sent) std::abort();
    if (frame != mub::emu::MakeAnswerFrame(sent)) std::abort();
    return 0;
}

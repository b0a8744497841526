// A host for the emulator's tests, written from the program's side of the
// wire without any of the emulator's code: it probes, echoes the tag, asks
// "M", "P", "F", starts the update, answers the loader's questions, sends
// the image in 133-byte block frames with the program's retry and time-out
// rules, and ends with 04 00 00 00. It records what it saw so that a test
// can check the machine's bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hosttest {

constexpr uint32_t NO_DEVICE = 0xE0000003u;

// One transport as the host uses it.
class Wire {
public:
    virtual ~Wire() = default;
    // 0 when everything went; anything else: the link is lost.
    virtual uint32_t Send(const std::string& bytes) = 0;
    virtual std::string ReceiveFixed(size_t count) = 0;
    virtual std::string ReceiveFrame() = 0;
    // USB: the bridge's buffer is cleared after every frame read and
    // before a block is sent again after a time-out.
    virtual void ClearDeviceBuffer() {}
    virtual void Delay(uint64_t us) = 0;
    virtual uint64_t NowUs() = 0;
};

uint16_t Sum16(const std::string& bytes);
std::string IdentityFrame(const std::string& text);
// The payload of a well-formed reply frame; false otherwise.
bool ParseFrame(const std::string& frame, std::string* payload);
// Block n of the image (the last one padded with 0xFF) under sequence s.
std::string BlockFrame(const std::string& image, size_t n, uint8_t sequence);
// The image as the machine should keep it: padded to whole blocks.
std::string PaddedImage(const std::string& image);

enum class Outcome {
    DONE,
    LINK_LOST,       // a send failed
    NO_TAG,          // no probe was answered with the tag
    ECHO_FAILED,     // ten tag echoes without the tag
    QUERY_FAILED,    // four bad answers to one query
    CAN_RECEIVED,    // the machine refused the image
    EOT_RECEIVED,    // the machine reported a checksum error
    TOO_MANY_FAILURES,
};
const char* OutcomeName(Outcome outcome);

struct Identity {
    Outcome outcome = Outcome::DONE;
    std::string model, hardwareVersion, softwareVersion;
    int probes = 0;
    int echoFailures = 0;
    int queryFailures[3] = {0, 0, 0};
};

// Probes until the tag comes, echoes it and asks "M", "P", "F": the
// machine's identity texts, over a wire that is already connected.
Identity ReadMachineIdentity(Wire& wire, const std::string& tag, int maxProbes = 100);

struct Package {
    std::string model, hardwareVersion, softwareVersion;
    std::string image;
};

struct Transfer {
    Outcome outcome = Outcome::DONE;
    bool blockRequest = false;  // "C" came before the 2000 ms wait ended
    std::string questions;      // the loader's questions, in order
    std::vector<uint8_t> sequences;  // of every frame sent
    std::vector<size_t> blocksSent;  // block index of every frame sent
    std::string replies;             // per frame: ACK, NAK, CAN, EOT, or '-' for a time-out
    // Bytes of the block phase that are none of those, as the polls brought
    // them (over COM a poll keeps only the last byte that came).
    std::string otherBytes;
    int timeouts = 0;
    int naks = 0;
};

// Starts an update, answers the loader's questions from the package, sends
// the image block by block and ends with 04 00 00 00.
Transfer SendImage(Wire& wire, const Package& package);

// The bridge library's six functions, as the host calls them.
struct BridgeCalls {
    std::function<int32_t(int32_t*, int32_t)> connect;
    std::function<int32_t(int32_t*)> disconnect;
    std::function<int32_t(int32_t*, uint8_t*, int32_t)> setMode;
    std::function<int32_t(int32_t*, const uint8_t*, int32_t, int32_t*)> write;
    std::function<int32_t(int32_t*, uint8_t*, int32_t, int32_t*)> read;
    std::function<int32_t(int32_t*)> clear;
};

// USB: time-outs of 20 ms a byte, frame header read in 60 ms.
class BridgeWire : public Wire {
public:
    BridgeWire(BridgeCalls calls, std::function<uint64_t()> now, std::function<void(uint64_t)> delay)
        : calls_(std::move(calls)), now_(std::move(now)), delay_(std::move(delay)) {}

    // Connect with device number 1, then the mode bytes for the baud
    // index and a cleared buffer; returns the connect status.
    uint32_t Connect(int baudIndex);
    uint32_t Disconnect() { return uint32_t(calls_.disconnect(config_)); }

    uint32_t Send(const std::string& bytes) override;
    std::string ReceiveFixed(size_t count) override;
    std::string ReceiveFrame() override;
    void ClearDeviceBuffer() override { calls_.clear(config_); }
    void Delay(uint64_t us) override { delay_(us); }
    uint64_t NowUs() override { return now_(); }

    int32_t* config() { return config_; }

private:
    std::string Read(size_t count, int32_t timeoutMs, bool keepAll);

    BridgeCalls calls_;
    std::function<uint64_t()> now_;
    std::function<void(uint64_t)> delay_;
    int32_t config_[5] = {3690, 259, 1000, 1000, 0};
};

}  // namespace hosttest

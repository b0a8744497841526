#include "tests/emulator/test_host.h"

#include <cstring>

namespace hosttest {

uint16_t Sum16(const std::string& bytes) {
    uint16_t sum = 0;
    for (unsigned char c : bytes) sum = static_cast<uint16_t>(sum + c);
    return sum;
}

std::string IdentityFrame(const std::string& text) {
    uint16_t sum = Sum16(text);
    std::string frame = {'\x01', '\xA5', static_cast<char>(text.size() & 0xFF)};
    return frame + text + static_cast<char>(sum / 256) + static_cast<char>(sum % 256);
}

bool ParseFrame(const std::string& r, std::string* payload) {
    if (r.size() < 2 || r[0] != '\x01' || r[1] != '\xA5') return false;
    size_t n = r.size() > 2 ? static_cast<unsigned char>(r[2]) : 0;
    if (n + 5 != r.size()) return false;
    std::string body = r.substr(3, n);
    uint16_t sum = Sum16(body);
    if (static_cast<unsigned char>(r[3 + n]) != sum / 256 ||
        static_cast<unsigned char>(r[4 + n]) != sum % 256)
        return false;
    *payload = body;
    return true;
}

std::string BlockFrame(const std::string& image, size_t n, uint8_t s) {
    std::string data = n * 128 < image.size() ? image.substr(n * 128, 128) : std::string();
    data.resize(128, '\xFF');
    uint16_t sum = Sum16(data);
    std::string frame = {'\x01', static_cast<char>(s), static_cast<char>(255 - s)};
    return frame + data + static_cast<char>(sum / 256) + static_cast<char>(sum % 256);
}

std::string PaddedImage(const std::string& image) {
    std::string padded = image;
    padded.resize((image.size() + 127) / 128 * 128, '\xFF');
    return padded;
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::DONE: return "DONE";
    case Outcome::LINK_LOST: return "LINK_LOST";
    case Outcome::NO_TAG: return "NO_TAG";
    case Outcome::ECHO_FAILED: return "ECHO_FAILED";
    case Outcome::QUERY_FAILED: return "QUERY_FAILED";
    case Outcome::CAN_RECEIVED: return "CAN_RECEIVED";
    case Outcome::EOT_RECEIVED: return "EOT_RECEIVED";
    case Outcome::TOO_MANY_FAILURES: return "TOO_MANY_FAILURES";
    }
    return "?";
}

Identity ReadMachineIdentity(Wire& wire, const std::string& tag, int maxProbes) {
    Identity id;
    // Probe until the tag comes back.
    bool found = false;
    while (!found && id.probes < maxProbes) {
        wire.Delay(10);
        ++id.probes;
        if (wire.Send("\x7F") != 0) {
            id.outcome = Outcome::LINK_LOST;
            return id;
        }
        found = wire.ReceiveFixed(4) == tag;
    }
    if (!found) {
        id.outcome = Outcome::NO_TAG;
        return id;
    }
    // Echo the tag, at most ten times.
    for (;;) {
        wire.Delay(10);
        if (wire.Send(tag) != 0) {
            id.outcome = Outcome::LINK_LOST;
            return id;
        }
        if (wire.ReceiveFixed(4) == tag) break;
        if (++id.echoFailures == 10) {
            id.outcome = Outcome::ECHO_FAILED;
            return id;
        }
    }
    // The three queries, each with at most three failures.
    const char queries[3] = {'M', 'P', 'F'};
    std::string* texts[3] = {&id.model, &id.hardwareVersion, &id.softwareVersion};
    for (int q = 0; q < 3; ++q) {
        for (;;) {
            wire.Delay(10);
            if (wire.Send(std::string(1, queries[q])) != 0) {
                id.outcome = Outcome::LINK_LOST;
                return id;
            }
            std::string answer = wire.ReceiveFrame();
            wire.ClearDeviceBuffer();
            std::string payload;
            if (ParseFrame(answer, &payload)) {
                *texts[q] = payload.substr(0, payload.find('\0'));
                break;
            }
            if (++id.queryFailures[q] > 3) {
                id.outcome = Outcome::QUERY_FAILED;
                return id;
            }
        }
    }
    return id;
}

namespace {

// One poll: a short pause, then whatever came; only the last byte counts.
int Poll(Wire& wire) {
    wire.Delay(10);
    std::string got = wire.ReceiveFixed(1);
    return got.empty() ? -1 : static_cast<unsigned char>(got.back());
}

}  // namespace

Transfer SendImage(Wire& wire, const Package& package) {
    Transfer t;
    if (wire.Send("\x5E") != 0) {
        t.outcome = Outcome::LINK_LOST;
        return t;
    }
    const std::string answers[3] = {IdentityFrame(package.model),
                                     IdentityFrame(package.hardwareVersion),
                                     IdentityFrame(package.softwareVersion)};
    // The loader's questions, until "C" or 2000 ms after the last answer.
    uint64_t deadline = wire.NowUs() + 2000000;
    while (wire.NowUs() < deadline) {
        int b = Poll(wire);
        if (b == 'C') {
            t.blockRequest = true;
            break;
        }
        int which = b == 'M' ? 0 : b == 'P' ? 1 : b == 'F' ? 2 : -1;
        if (which < 0) continue;
        t.questions += static_cast<char>(b);
        if (wire.Send(answers[which]) != 0) {
            t.outcome = Outcome::LINK_LOST;
            return t;
        }
        deadline = wire.NowUs() + 2000000;
    }

    const double blocks = package.image.size() / 128.0;
    uint8_t s = 0;
    size_t n = 0;
    int consecutive = 0, total = 0;
    for (;;) {
        wire.Delay(10);
        ++s;
        t.sequences.push_back(s);
        t.blocksSent.push_back(n);
        if (wire.Send(BlockFrame(package.image, n, s)) != 0) {
            t.outcome = Outcome::LINK_LOST;
            return t;
        }
        uint64_t replyBy = wire.NowUs() + 1000000;
        int last = -1;
        char reply = '-';
        while (wire.NowUs() < replyBy) {
            last = Poll(wire);
            if (last == 0x06) {
                consecutive = 0;
                ++n;
                reply = '\x06';
                break;
            }
            if (last == 0x15) {
                ++consecutive;
                ++total;
                ++t.naks;
                reply = '\x15';
                break;
            }
            if (last == 0x18 || last == 0x04) {
                t.replies += static_cast<char>(last);
                t.outcome = last == 0x18 ? Outcome::CAN_RECEIVED : Outcome::EOT_RECEIVED;
                return t;
            }
            if (last >= 0) t.otherBytes += static_cast<char>(last);
        }
        t.replies += reply;
        if (reply == '-' && last < 0) {
            wire.ClearDeviceBuffer();
            ++consecutive;
            ++total;
            ++t.timeouts;
        }
        if (consecutive > 3 || total > 10) {
            t.outcome = Outcome::TOO_MANY_FAILURES;
            return t;
        }
        if (double(n) - blocks >= -1e-7) break;
    }
    wire.Send(std::string("\x04\0\0\0", 4));
    return t;
}

uint32_t BridgeWire::Connect(int baudIndex) {
    uint32_t status = uint32_t(calls_.connect(config_, 1));
    if (status == 0) {
        uint8_t mode[4] = {1, static_cast<uint8_t>(baudIndex), 0, 1};
        calls_.setMode(config_, mode, 4);
    }
    calls_.clear(config_);
    return status;
}

uint32_t BridgeWire::Send(const std::string& bytes) {
    config_[3] = int32_t(20 * bytes.size());
    int32_t written = 0;
    const uint8_t* data = bytes.empty() ? nullptr : reinterpret_cast<const uint8_t*>(bytes.data());
    return uint32_t(calls_.write(config_, data, int32_t(bytes.size()), &written));
}

std::string BridgeWire::Read(size_t count, int32_t timeoutMs, bool keepAll) {
    config_[2] = timeoutMs;
    std::string buffer(count, '\0');
    int32_t got = 0;
    calls_.read(config_, reinterpret_cast<uint8_t*>(&buffer[0]), int32_t(count), &got);
    int16_t n = static_cast<int16_t>(got);
    if (keepAll) return buffer;
    return n > 0 ? buffer.substr(0, size_t(n)) : std::string();
}

std::string BridgeWire::ReceiveFixed(size_t count) {
    return Read(count, int32_t(20 * count), false);
}

std::string BridgeWire::ReceiveFrame() {
    std::string header = Read(3, 60, false);
    if (header.size() < 3) return std::string();
    size_t rest = static_cast<unsigned char>(header[2]) + 2;
    // Missing bytes stay zero, so a short frame fails its checksum.
    return header + Read(rest, int32_t(20 * rest), true);
}

}  // namespace hosttest

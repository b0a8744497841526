// The link's two transports with the emulated machine behind them, on the
// virtual clock of a FakeShell: a Bridge over the emulator's bridge device,
// and a SerialLine over the emulator's loader, one per COM port number.
//
// Both keep to what the program meets on a real line: the bridge's reads
// and writes, and the serial line's sends, take their time on the line on
// the shell's clock, and the window's messages that come due meanwhile are
// served at the call's end, as the program's transport worker lets the
// window thread serve them while it waits; the serial line hands over what
// has arrived only while the shell pumps (its tickers), as the listening
// thread would, and loses what is sent at another rate than the machine's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/bridge.h"
#include "base/serial_line.h"
#include "serial/tcp_line.h"
#include "tests/support/fake_shell.h"
#include "tools/emulator/bridge_device.h"
#include "tools/emulator/machine_config.h"
#include "tools/emulator/machine_loader.h"

namespace mub::test {

// A byte of the machine's as the tool got it, and when: the moment the
// tool's side stamps it with (the listening thread's hand-over, or the end
// of the bridge's read that brought it).
struct HandedByte {
    uint64_t atUs;
    uint8_t byte;
};

class EmulatedBridge : public Bridge {
public:
    EmulatedBridge(const emu::MachineConfig& machine, FakeShell& shell)
        : shell_(shell), device_(machine, shell.clock) {
        device_.SetReportSink([this](const emu::UpdateReport& r) { reports.push_back(r); });
    }

    uint32_t connect(BridgeConfig& config, int32_t deviceNumber) override;
    uint32_t disconnect(BridgeConfig& config) override;
    uint32_t setMode(BridgeConfig& config, BridgeMode& mode, int32_t length) override;
    uint32_t write(BridgeConfig& config, const uint8_t* data, int32_t length,
                   int32_t* written) override;
    uint32_t read(BridgeConfig& config, uint8_t* buffer, int32_t length, int32_t* count) override;
    uint32_t clear(BridgeConfig& config) override;

    bool usable(std::string* reason) override {
        if (unusableReason.empty()) return true;
        *reason = unusableReason;
        return false;
    }

    emu::BridgeDevice& device() { return device_; }
    // Set: the library that cannot be loaded, with this reason.
    std::string unusableReason;
    // Statuses that the next connects return instead of the device's.
    std::vector<uint32_t> connectStatuses;
    // Every call, as "connect", "disconnect", "mode", "write N", "read N",
    // "clear", in order, and when each began.
    std::vector<std::string> calls;
    std::vector<uint64_t> callTimesUs;
    std::vector<emu::UpdateReport> reports;
    // Every byte a read brought.
    std::vector<HandedByte> handed;

private:
    void note(const std::string& call);
    FakeShell& shell_;
    emu::BridgeDevice device_;
};

// What the open of a port that another program holds says.
inline const char kPortDenied[] = "串口句柄 错误ID：5  拒绝访问。";

class EmulatedSerialLine : public SerialLine {
public:
    explicit EmulatedSerialLine(FakeShell& shell);

    // A machine behind COM<port>, listening at machine.baud.
    void addMachine(int32_t port, const emu::MachineConfig& machine);
    // A port that opens but where nothing answers (a modem, a free adapter).
    void addSilentPort(int32_t port);
    // A port that is there and that another program holds: its open fails
    // with the system's denial (kPortDenied).
    void addDeniedPort(int32_t port) { ports_[port].denied = true; }
    // A port that opens and then reports these error flags through the
    // line-state handler, as a port with a framing error does.
    void addFaultyPort(int32_t port, uint32_t errorFlags);
    // What has arrived is handed over at most this often, as a listening
    // thread that pauses between its cycles does (Wine's pauses 20 ms);
    // until then it waits in the port, where a purge drops it.
    void setDeliveryInterval(uint64_t us) { deliveryIntervalUs_ = us; }
    // While set, every write to the port fails and the port reports its
    // error, as an unplugged USB serial adapter does.
    void failWrites(int32_t port, bool fail) { ports_[port].writesFail = fail; }
    // The next bytes handed over from the open port come with these error
    // flags, as a framing error comes with its byte: the count of bytes
    // waiting, then the flags, then the bytes.
    void errorWithNextBytes(uint32_t errorFlags) { nextBytesErrorFlags_ = errorFlags; }
    // A network serial server in front of the machines: each byte a machine
    // puts on the line reaches the tool holdUs after it reached the server,
    // whatever came meanwhile packed into one delivery; the line says that
    // it may hold answers lineSaysUs. A purge drops nothing still held at
    // the server.
    void holdReplies(uint64_t holdUs, int32_t lineSaysUs) {
        holdUs_ = holdUs;
        answerHoldUs_ = lineSaysUs;
    }
    int32_t answerHoldUs() const override { return answerHoldUs_; }
    // The line to that server as the tool has it: a send goes into the
    // connection at once (the server puts it on the machine's line at the
    // rate its port runs at, whatever rate the tool opened at), and the
    // line says that it may hold answers as long as the tool's line over
    // TCP says.
    void serveOverNetwork() {
        network_ = true;
        answerHoldUs_ = kNetworkAnswerHoldUs;
    }
    static constexpr int32_t kNetworkAnswerHoldUs = TcpSerialLine::ANSWER_HOLD_US;

    bool open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) override;
    void close() override;
    bool send(const std::string& bytes) override;
    void purgeInput() override;
    bool isOpen() override { return open_ != 0; }
    bool noSuchPort() const override { return noSuchPort_; }

    emu::MachineLoader* machine(int32_t port);
    int32_t openPort() const { return open_; }
    // Every open attempt's port number, in order.
    std::vector<int32_t> opens;
    // Every call that reaches a port, as "open N", "send N" (bytes), in
    // order, and when each began.
    std::vector<std::string> calls;
    std::vector<uint64_t> callTimesUs;
    std::vector<emu::UpdateReport> reports;
    // Every byte handed to the open port's listener.
    std::vector<HandedByte> handed;

private:
    struct Port {
        std::unique_ptr<emu::MachineLoader> loader;  // none: silent
        uint32_t errorFlags = 0;
        int32_t baud = 0;
        bool writesFail = false;
        bool denied = false;
    };

    // What the listening thread would do on the shell's pump: the machine
    // runs up to now and what it put on the line is handed over.
    void pump();
    // What the machine on the open port put on the line that has come
    // through to the tool's side by now: behind a server that holds
    // replies, each byte holdUs after it reached the server.
    std::string fromServer(emu::MachineLoader& loader, uint64_t now);
    void note(const std::string& call);
    bool sameRate() const;

    // A send's time passes in steps of this, as the listening thread's
    // deliveries and the window's messages come during it.
    static constexpr uint64_t kSendStepUs = 1000;
    FakeShell& shell_;
    std::map<int32_t, Port> ports_;
    int32_t open_ = 0;
    int32_t openRate_ = 0;
    uint64_t deliveryIntervalUs_ = 0;
    uint64_t nextDeliveryUs_ = 0;
    uint32_t nextBytesErrorFlags_ = 0;
    bool noSuchPort_ = false;
    uint64_t holdUs_ = 0;
    int32_t answerHoldUs_ = 0;
    bool network_ = false;
    SerialLineListener* listener_ = nullptr;
};

}  // namespace mub::test

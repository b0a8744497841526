/*
 * Puts an emulated machine behind the program's bridge and serial interfaces, with time taken from
 * the shell's virtual clock. Bridge calls are noted and passed to the device, and reads and writes
 * then let the shell serve what came due. A serial send goes straight into the machine's loader,
 * while answers come back only through pump(), which the shell runs as a ticker and close() runs
 * once more. Only the open port's bytes reach the listener, and only when its rate matches or a
 * network server stands between.
 */
#include "tests/support/emulated_link.h"

#include <algorithm>
#include <utility>

namespace mub::test {
namespace {

// The device reads the caller's record as five 32-bit fields, and knows a
// connection by the record's address.
const int32_t* Fields(const BridgeConfig& config) {
    // The cast copies nothing, so the device sees the caller's own address. Passing a local copy
    // of the record would look like another connection.
    return reinterpret_cast<const int32_t*>(&config);
}

}  // namespace

// Both lists grow together, so calls[i] began at callTimesUs[i]. It must run before anything that
// can move the clock.
void EmulatedBridge::note(const std::string& call) {
    calls.push_back(call);
    callTimesUs.push_back(shell_.nowUs());
}

void EmulatedSerialLine::note(const std::string& call) {
    calls.push_back(call);
    callTimesUs.push_back(shell_.nowUs());
}

uint32_t EmulatedBridge::connect(BridgeConfig& config, int32_t deviceNumber) {
    note("connect");
    // A queued status answers in the device's place and is used up; the device does not see that
    // connect.
    if (!connectStatuses.empty()) {
        uint32_t status = connectStatuses.front();
        connectStatuses.erase(connectStatuses.begin());
        return status;
    }
    return device_.Connect(Fields(config), deviceNumber);
}

uint32_t EmulatedBridge::disconnect(BridgeConfig& config) {
    note("disconnect");
    return device_.Disconnect(Fields(config));
}

uint32_t EmulatedBridge::setMode(BridgeConfig& config, BridgeMode& mode, int32_t length) {
    note("mode");
    return device_.SetMode(Fields(config), mode.bytes, length);
}

uint32_t EmulatedBridge::write(BridgeConfig& config, const uint8_t* data, int32_t length,
                               int32_t* written) {
    note("write " + std::to_string(length));
    uint32_t status = device_.Write(Fields(config), data, length, written);
    shell_.serveWhileBusy();
    return status;
}

uint32_t EmulatedBridge::read(BridgeConfig& config, uint8_t* buffer, int32_t length,
                              int32_t* count) {
    note("read " + std::to_string(length));
    uint32_t status = device_.Read(Fields(config), buffer, length, count);
    shell_.serveWhileBusy();
    // The count is capped at length, so a larger one cannot take the loop past the caller's
    // buffer. The stamp is taken after the shell has served, so it includes time spent there.
    for (int32_t i = 0; i < std::min(*count, length); ++i)
        handed.push_back({shell_.nowUs(), buffer[i]});
    return status;
}

uint32_t EmulatedBridge::clear(BridgeConfig& config) {
    note("clear");
    return device_.Clear(Fields(config));
}

EmulatedSerialLine::EmulatedSerialLine(FakeShell& shell) : shell_(shell) {
    // The ticker holds this object's address, so the line must stay in place for as long as the
    // shell is pumped.
    shell_.addTicker([this] { pump(); });
}

void EmulatedSerialLine::addMachine(int32_t port, const emu::MachineConfig& machine) {
    // An entry already there keeps its other settings, such as denied or writesFail, whereas
    // addSilentPort() and addFaultyPort() start the port afresh.
    Port& p = ports_[port];
    p.loader = std::make_unique<emu::MachineLoader>(machine, shell_.nowUs());
    p.baud = static_cast<int32_t>(machine.baud);
}

void EmulatedSerialLine::addSilentPort(int32_t port) { ports_[port] = Port{}; }

void EmulatedSerialLine::addFaultyPort(int32_t port, uint32_t errorFlags) {
    ports_[port] = Port{};
    ports_[port].errorFlags = errorFlags;
}

emu::MachineLoader* EmulatedSerialLine::machine(int32_t port) {
    // Null stands both for an unknown port and for one with no machine behind it.
    auto it = ports_.find(port);
    return it == ports_.end() ? nullptr : it->second.loader.get();
}

bool EmulatedSerialLine::open(int32_t portNumber, int32_t baudRate,
                              SerialLineListener& listener) {
    opens.push_back(portNumber);
    note("open " + std::to_string(portNumber));
    noSuchPort_ = false;
    if (open_ != 0) {
        listener.onLinkError("串口已打开");
        return false;
    }
    auto it = ports_.find(portNumber);
    // True only for a port missing from the map: a denied port exists, and an open refused because
    // the line is already open leaves this false.
    noSuchPort_ = it == ports_.end();
    if (it == ports_.end()) {
        listener.onLinkError("串口句柄 错误ID：2  系统找不到指定的文件。");
        return false;
    }
    if (it->second.denied) {
        listener.onLinkError(kPortDenied);
        return false;
    }
    open_ = portNumber;
    openRate_ = baudRate;
    listener_ = &listener;
    // The open state and listener are set before this report, so a listener that calls back from
    // it finds the line open.
    if (it->second.errorFlags) listener.onLinkLineState(0, 0, it->second.errorFlags, 0);
    return true;
}

void EmulatedSerialLine::close() {
    if (open_ == 0) return;
    // What has arrived before the close is still handed over.
    nextDeliveryUs_ = 0;
    // Must run while open_ and listener_ are still set, or pump() would drop the bytes. The zeroed
    // delivery time lets it hand over even in the middle of an interval.
    pump();
    open_ = 0;
    listener_ = nullptr;
}

bool EmulatedSerialLine::sameRate() const {
    // Needs an open port unless network_ is set, since at() throws for a number that is not in the
    // map.
    return network_ || ports_.at(open_).baud == openRate_;
}

bool EmulatedSerialLine::send(const std::string& bytes) {
    if (open_ == 0 || bytes.empty()) return false;
    note("send " + std::to_string(bytes.size()));
    if (ports_.at(open_).writesFail) {
        listener_->onLinkError("WriteFile 错误ID：22  设备不识别此命令。");
        return false;
    }
    emu::MachineLoader* loader = machine(open_);
    // A machine that listens at another rate hears only noise, and keeps
    // to itself.
    if (loader && sameRate()) loader->Receive(bytes, shell_.nowUs());
    if (network_) return true;
    // The send lasts until the bytes are on the line; the listening thread
    // delivers meanwhile, and the window thread serves its messages.
    const uint64_t byteUs = openRate_ > 0 ? (10000000ull + openRate_ - 1) / openRate_ : 0;
    // A byte takes ten bit times, rounded up: at 9600 baud that is 1042 us, so 100 bytes last
    // 104200 us. A rate of zero or less makes the send take no time.
    const uint64_t endUs = shell_.nowUs() + bytes.size() * byteUs;
    while (shell_.nowUs() < endUs) {
        // The served work may move the clock too, so what is left is worked out anew for each
        // step, and the last step is cut to end on endUs.
        shell_.clock.AdvanceUs(std::min<uint64_t>(kSendStepUs, endUs - shell_.nowUs()));
        shell_.serveWhileBusy();
    }
    return true;
}

void EmulatedSerialLine::purgeInput() {
    if (emu::MachineLoader* loader = open_ ? machine(open_) : nullptr) {
        loader->Advance(shell_.nowUs());
        // Behind a holding server, only bytes whose hold has run out are taken and dropped; the
        // rest still arrive later.
        if (holdUs_ > 0)
            fromServer(*loader, shell_.nowUs());
        else
            loader->DiscardArrived(shell_.nowUs());
    }
}

std::string EmulatedSerialLine::fromServer(emu::MachineLoader& loader, uint64_t now) {
    if (holdUs_ == 0) return loader.Take(now);
    std::string bytes;
    // Bytes are taken singly because each has its own hold. With holdUs_ at 50000, a byte that
    // arrived at 100000 passes at 150000, while one from 100001 stays for a later call.
    while (loader.FirstArrivalUs() != emu::NEVER && loader.FirstArrivalUs() + holdUs_ <= now)
        bytes += loader.Take(now, 1);
    return bytes;
}

void EmulatedSerialLine::pump() {
    const uint64_t now = shell_.nowUs();
    // With an interval of 20000, a delivery at 100000 puts the next at 120000 or later. An
    // interval of 0 delivers on each pump.
    bool deliver = now >= nextDeliveryUs_;
    if (deliver) nextDeliveryUs_ = now + deliveryIntervalUs_;
    // Every machine lives on, whether its port is open or not.
    for (auto& [number, port] : ports_) {
        if (!port.loader) continue;
        port.loader->Advance(now);
        emu::UpdateReport report;
        while (port.loader->TakeReport(&report)) reports.push_back(std::move(report));
        // Between deliveries the open port's bytes stay in the loader, where purgeInput() can
        // still drop them. Other ports are emptied on each pump and their bytes discarded.
        if (!deliver && number == open_) continue;
        std::string bytes = number == open_ ? fromServer(*port.loader, now) : port.loader->Take(now);
        // The port number is tested before sameRate(), which needs an open port. Bytes at the
        // wrong rate have already been taken, so they are lost; pending error flags wait for a
        // hand-over that has bytes.
        if (number != open_ || !listener_ || !sameRate() || bytes.empty()) continue;
        if (nextBytesErrorFlags_) {
            listener_->onLinkLineState(0, static_cast<uint32_t>(bytes.size()), 0, 0);
            listener_->onLinkLineState(0, 0, nextBytesErrorFlags_, 0);
            nextBytesErrorFlags_ = 0;
        }
        for (char c : bytes) handed.push_back({now, static_cast<uint8_t>(c)});
        listener_->onLinkData(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<int32_t>(bytes.size()));
    }
}

}  // namespace mub::test

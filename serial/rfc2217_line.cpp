#include "serial/rfc2217_line.h"

#include <chrono>

namespace mub {
namespace {

// Telnet's commands and the options the tool speaks of.
constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;
constexpr uint8_t BINARY = 0;
constexpr uint8_t SUPPRESS_GO_AHEAD = 3;
constexpr uint8_t COM_PORT_OPTION = 44;

// COM-PORT-OPTION's commands as the tool sends them; the server answers
// each with its number plus SERVER, and tells its line state as
// NOTIFY_LINESTATE plus SERVER.
constexpr uint8_t SET_BAUDRATE = 1;
constexpr uint8_t SET_DATASIZE = 2;
constexpr uint8_t SET_PARITY = 3;
constexpr uint8_t SET_STOPSIZE = 4;
constexpr uint8_t SET_CONTROL = 5;
constexpr uint8_t NOTIFY_LINESTATE = 6;
constexpr uint8_t SET_LINESTATE_MASK = 10;
constexpr uint8_t PURGE_DATA = 12;
constexpr uint8_t SERVER = 100;

constexpr uint8_t DATASIZE_8 = 8;
constexpr uint8_t PARITY_NONE = 1;
constexpr uint8_t STOPSIZE_1 = 1;
constexpr uint8_t CONTROL_NO_FLOW = 1;
// SET-CONTROL's values that tell the outbound flow control; the others
// (break, DTR, RTS, inbound) are not the answer to the tool's setting.
constexpr uint8_t CONTROL_HARDWARE_FLOW = 3;
constexpr uint8_t PURGE_RECEIVE_BUFFER = 1;

// The line state's error bits, those of the serial chip's line status
// register, and the listener's flags for them.
struct LineError {
    uint8_t bit;
    uint32_t flag;
};
constexpr LineError kLineErrors[] = {
    {0x02, RFC2217_LINE_OVERRUN},
    {0x04, RFC2217_LINE_PARITY},
    {0x08, RFC2217_LINE_FRAMING},
    {0x10, RFC2217_LINE_BREAK},
};
// The server tells a change of these alone (the mask is 0 until set): a
// notification for every byte that arrives would cost more than the byte.
constexpr uint8_t LINESTATE_ERRORS = 0x02 | 0x04 | 0x08 | 0x10;
constexpr uint8_t LINESTATE_BREAK = 0x10;

// A subnegotiation longer than this is none of COM-PORT-OPTION's answers:
// its rest is skipped to its end.
constexpr size_t LONGEST_SUB = 64;

// The settings the tool asks for, in the order the option's description
// recommends, each a bit of Rfc2217Codec::confirmed_.
struct Setting {
    uint8_t command;
    const char* name;
};
constexpr Setting kSettings[] = {
    {SET_BAUDRATE, "SET-BAUDRATE"}, {SET_DATASIZE, "SET-DATASIZE"}, {SET_PARITY, "SET-PARITY"},
    {SET_STOPSIZE, "SET-STOPSIZE"}, {SET_CONTROL, "SET-CONTROL"},
};
constexpr uint8_t ALL_CONFIRMED = (1u << (sizeof kSettings / sizeof kSettings[0])) - 1;

const char kMsgRefused[] = "the server refused ";
const char kMsgTurnedOff[] = "the server turned off ";
const char kMsgNoAnswer[] = "the server did not answer ";
const char kMsgNotConfirmed[] = "the server did not confirm ";
const char kMsgWithin[] = " within ";
const char* const kParities[] = {"?", "none", "odd", "even", "mark", "space"};
const char* const kStopSizes[] = {"?", "1", "2", "1.5"};
const char* const kFlowControls[] = {"?", "none", "XON/XOFF", "hardware"};

const char* NameOf(const char* const* names, size_t count, uint8_t value) {
    return value < count ? names[value] : "?";
}

std::string Sub(uint8_t command, const std::string& value) {
    std::string out = {static_cast<char>(IAC), static_cast<char>(SB),
                       static_cast<char>(COM_PORT_OPTION), static_cast<char>(command)};
    out += Rfc2217Codec::encode(value);
    out += {static_cast<char>(IAC), static_cast<char>(SE)};
    return out;
}

std::string Byte(uint8_t b) { return std::string(1, static_cast<char>(b)); }

std::string BigEndian(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

}  // namespace

std::string Rfc2217Codec::encode(const std::string& data) {
    std::string out;
    out.reserve(data.size() + data.size() / 64 + 2);
    for (char c : data) {
        out += c;
        if (static_cast<uint8_t>(c) == IAC) out += c;
    }
    return out;
}

Rfc2217Codec::Option& Rfc2217Codec::option(uint8_t code) {
    return code == BINARY ? binary_ : code == SUPPRESS_GO_AHEAD ? goAhead_ : comPort_;
}

void Rfc2217Codec::reply(uint8_t verb, uint8_t code) {
    replies_ += {static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(code)};
}

std::string Rfc2217Codec::start() {
    for (uint8_t code : {BINARY, SUPPRESS_GO_AHEAD, COM_PORT_OPTION}) {
        Option& o = option(code);
        if (o.tool == Side::NO) {
            o.tool = Side::ASKED;
            reply(WILL, code);
        }
        // The server sends no COM-PORT-OPTION of its own; it answers.
        if (code != COM_PORT_OPTION && o.server == Side::NO) {
            o.server = Side::ASKED;
            reply(DO, code);
        }
    }
    return takeReplies();
}

std::string Rfc2217Codec::purge() {
    ++purgesAwaited_;
    return Sub(PURGE_DATA, Byte(PURGE_RECEIVE_BUFFER));
}

std::string Rfc2217Codec::takeReplies() {
    std::string out;
    out.swap(replies_);
    return out;
}

void Rfc2217Codec::fail(std::string text) {
    if (state_ == State::FAILED) return;
    state_ = State::FAILED;
    failure_ = std::move(text);
}

// Each option as RFC 1143 asks: a request to enter the state an option is
// in already gets no answer, so that two ends never answer each other's
// answers; one the tool did not ask for is refused, or accepted for an
// option the tool speaks.
void Rfc2217Codec::negotiate(uint8_t verb, uint8_t code) {
    // DO and DONT ask about what the tool does, WILL and WONT tell what
    // the server does; the server sends no COM-PORT-OPTION of its own.
    const bool toolsSide = verb == DO || verb == DONT;
    const bool on = verb == DO || verb == WILL;
    const bool spoken = code == BINARY || code == SUPPRESS_GO_AHEAD ||
                        (toolsSide && code == COM_PORT_OPTION);
    const uint8_t agree = toolsSide ? WILL : DO;
    const uint8_t refuse = toolsSide ? WONT : DONT;
    if (!spoken) {
        if (on) reply(refuse, code);
        return;
    }
    Side& side = toolsSide ? option(code).tool : option(code).server;
    if (on) {
        if (side == Side::NO) reply(agree, code);
        side = Side::YES;
        if (code == COM_PORT_OPTION && !settingsSent_) {
            settingsSent_ = true;
            replies_ += Sub(SET_BAUDRATE, BigEndian(static_cast<uint32_t>(baudRate_)));
            replies_ += Sub(SET_DATASIZE, Byte(DATASIZE_8));
            replies_ += Sub(SET_PARITY, Byte(PARITY_NONE));
            replies_ += Sub(SET_STOPSIZE, Byte(STOPSIZE_1));
            replies_ += Sub(SET_CONTROL, Byte(CONTROL_NO_FLOW));
            replies_ += Sub(SET_LINESTATE_MASK, Byte(LINESTATE_ERRORS));
            // What the server held before the open belongs to nobody.
            replies_ += purge();
        }
        return;
    }
    if (side == Side::YES) reply(refuse, code);
    // Without these the line's bytes are not the machine's; a binary line
    // has no use for GO-AHEAD either way.
    if (side != Side::NO && code != SUPPRESS_GO_AHEAD)
        fail(std::string(side == Side::YES ? kMsgTurnedOff : kMsgRefused) +
             (code == BINARY ? "BINARY" : "COM-PORT-OPTION"));
    side = Side::NO;
}

void Rfc2217Codec::confirmed(uint8_t command, const std::string& value) {
    size_t index = 0;
    while (index < sizeof kSettings / sizeof kSettings[0] && kSettings[index].command != command)
        ++index;
    if (index == sizeof kSettings / sizeof kSettings[0]) return;
    const size_t size = command == SET_BAUDRATE ? 4 : 1;
    // Anything else is no answer to the tool's setting.
    if (value.size() != size) return;
    const auto* v = reinterpret_cast<const uint8_t*>(value.data());
    std::string otherwise;
    switch (command) {
    case SET_BAUDRATE: {
        const uint32_t rate = uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3];
        if (rate == 0) return;
        if (rate != static_cast<uint32_t>(baudRate_))
            otherwise = "its port to " + std::to_string(rate) + " baud, not " +
                        std::to_string(baudRate_);
        break;
    }
    case SET_DATASIZE:
        if (v[0] == 0) return;
        if (v[0] != DATASIZE_8) otherwise = std::to_string(v[0]) + " data bits, not 8";
        break;
    case SET_PARITY:
        if (v[0] == 0) return;
        if (v[0] != PARITY_NONE)
            otherwise = std::string("parity ") + NameOf(kParities, 6, v[0]) + ", not none";
        break;
    case SET_STOPSIZE:
        if (v[0] == 0) return;
        if (v[0] != STOPSIZE_1)
            otherwise = std::string(NameOf(kStopSizes, 4, v[0])) + " stop bits, not 1";
        break;
    case SET_CONTROL:
        if (v[0] == 0 || v[0] > CONTROL_HARDWARE_FLOW) return;
        if (v[0] != CONTROL_NO_FLOW)
            otherwise = std::string("flow control ") + NameOf(kFlowControls, 4, v[0]) +
                        ", not none";
        break;
    }
    // A value set otherwise later (by another client of the server, say)
    // is as wrong as one set so at the start.
    if (!otherwise.empty()) fail("the server set " + otherwise);
    confirmed_ |= static_cast<uint8_t>(1u << index);
}

void Rfc2217Codec::lineState(uint8_t state) {
    uint32_t flags = 0;
    for (const LineError& e : kLineErrors)
        if (state & e.bit) flags |= e.flag;
    if (flags == 0) return;
    const bool isBreak = (state & LINESTATE_BREAK) != 0;
    // The data before it first: the listener may purge as it hears them.
    flushData();
    // The errors of characters concern bytes that a purge drops.
    if (dropping() && !(state_ == State::SETTLED && isBreak)) return;
    // Such an error comes with the characters it spoilt, which follow:
    // as a COM port tells errors beside bytes waiting to be read.
    to_->onLinkLineState(0, isBreak ? 0 : 1, flags, 0);
}

void Rfc2217Codec::subnegotiation() {
    if (sub_.size() < 2 || static_cast<uint8_t>(sub_[0]) != COM_PORT_OPTION) return;
    const auto command = static_cast<uint8_t>(sub_[1]);
    const std::string value = sub_.substr(2);
    if (command == SERVER + NOTIFY_LINESTATE) {
        if (value.size() == 1) lineState(static_cast<uint8_t>(value[0]));
        return;
    }
    if (command == SERVER + PURGE_DATA) {
        if (value.size() == 1 && static_cast<uint8_t>(value[0]) == PURGE_RECEIVE_BUFFER &&
            purgesAwaited_ > 0) {
            // What came before the confirmation is dropped, what follows
            // is the machine's answer to what the tool sent after it.
            flushData();
            --purgesAwaited_;
        }
        return;
    }
    // Modem states, flow-control requests and the rest: the tool's line
    // has no modem lines and no flow control.
    if (command > SERVER) confirmed(static_cast<uint8_t>(command - SERVER), value);
}

void Rfc2217Codec::updateState() {
    if (state_ != State::NEGOTIATING) return;
    if (binary_.tool == Side::YES && binary_.server == Side::YES &&
        comPort_.tool == Side::YES && confirmed_ == ALL_CONFIRMED && purgesAwaited_ == 0) {
        state_ = State::SETTLED;
        hasSettled_ = true;
    }
}

std::string Rfc2217Codec::problem() const {
    if (state_ == State::FAILED) return failure_;
    if (state_ == State::SETTLED) return std::string();
    if (comPort_.tool != Side::YES) return std::string(kMsgNoAnswer) + "COM-PORT-OPTION";
    if (binary_.tool != Side::YES || binary_.server != Side::YES)
        return std::string(kMsgNoAnswer) + "BINARY";
    for (size_t i = 0; i < sizeof kSettings / sizeof kSettings[0]; ++i)
        if (!(confirmed_ & (1u << i))) return std::string(kMsgNotConfirmed) + kSettings[i].name;
    return std::string(kMsgNotConfirmed) + "PURGE-DATA";
}

void Rfc2217Codec::flushData() {
    if (data_.empty()) return;
    // A data byte that arrived while dropping never got here.
    to_->onLinkData(reinterpret_cast<const uint8_t*>(data_.data()),
                    static_cast<int32_t>(data_.size()));
    data_.clear();
}

void Rfc2217Codec::decode(const uint8_t* bytes, size_t count, SerialLineListener& listener) {
    to_ = &listener;
    auto data = [&](uint8_t b) {
        if (!dropping()) data_ += static_cast<char>(b);
    };
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        switch (parse_) {
        case Parse::DATA:
            if (b == IAC)
                parse_ = Parse::COMMAND;
            else
                data(b);
            break;
        case Parse::COMMAND:
            parse_ = Parse::DATA;
            if (b == IAC) {
                data(b);
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                verb_ = b;
                parse_ = Parse::OPTION;
            } else if (b == SB) {
                sub_.clear();
                parse_ = Parse::SUB;
            }
            // Any other command (NOP, GO-AHEAD, a stray SE, ...) means
            // nothing to a binary line.
            break;
        case Parse::OPTION:
            parse_ = Parse::DATA;
            negotiate(verb_, b);
            updateState();
            break;
        case Parse::SUB:
            if (b == IAC)
                parse_ = Parse::SUB_COMMAND;
            else if (sub_.size() <= LONGEST_SUB)
                sub_ += static_cast<char>(b);
            break;
        case Parse::SUB_COMMAND:
            if (b == IAC) {
                if (sub_.size() <= LONGEST_SUB) sub_ += static_cast<char>(b);
                parse_ = Parse::SUB;
            } else if (b == SE) {
                parse_ = Parse::DATA;
                if (sub_.size() <= LONGEST_SUB) subnegotiation();
                updateState();
            } else {
                // A subnegotiation cut short by another command: that
                // command is read as one, and what came before it is none.
                parse_ = Parse::COMMAND;
                --i;
            }
            break;
        }
    }
    flushData();
    to_ = nullptr;
}

bool Rfc2217SerialLine::open(int32_t, int32_t baudRate, SerialLineListener& listener) {
    close();
    std::string offers;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        codec_ = Rfc2217Codec(baudRate);
        offers = codec_.start();
        opening_ = true;
        lostText_.clear();
        listener_ = &listener;
    }
    std::string problem;
    if (connection_.open(*this, &problem)) {
        connection_.send(offers);
        if (negotiate(&problem)) return true;
        connection_.close();
    }
    listener_ = nullptr;
    listener.onLinkError(problem);
    return false;
}

// The server's answers come on the reading thread; the replies they call
// for go out from here, until every answer is in or the time is up.
bool Rfc2217SerialLine::negotiate(std::string* problem) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(NEGOTIATION_WAIT_MS);
    std::unique_lock<std::recursive_mutex> hold(lock_);
    for (;;) {
        std::string replies = codec_.takeReplies();
        if (!replies.empty()) {
            hold.unlock();
            connection_.send(replies);
            hold.lock();
            continue;
        }
        // The reader ends the opening as the codec settles: what follows is
        // the listener's.
        if (!opening_) return true;
        if (!lostText_.empty()) {
            *problem = lostText_;
            return false;
        }
        if (codec_.state() == Rfc2217Codec::State::FAILED) {
            *problem = connection_.where() + ": " + codec_.problem();
            return false;
        }
        if (changed_.wait_until(hold, deadline) == std::cv_status::timeout && opening_ &&
            codec_.state() == Rfc2217Codec::State::NEGOTIATING && lostText_.empty()) {
            *problem = connection_.where() + ": " + codec_.problem() + kMsgWithin +
                       std::to_string(NEGOTIATION_WAIT_MS / 1000) + " s";
            return false;
        }
    }
}

void Rfc2217SerialLine::close() {
    connection_.close();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    listener_ = nullptr;
    opening_ = false;
}

bool Rfc2217SerialLine::send(const std::string& bytes) {
    if (!connection_.isOpen() || bytes.empty()) return false;
    std::string out;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (codec_.state() != Rfc2217Codec::State::SETTLED) return false;
        out = codec_.takeReplies() + Rfc2217Codec::encode(bytes);
    }
    return connection_.send(out);
}

void Rfc2217SerialLine::purgeInput() {
    if (!connection_.isOpen()) return;
    std::string out;
    connection_.purge(false, [&] {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        out = codec_.takeReplies() + codec_.purge();
    });
    connection_.send(out);
}

void Rfc2217SerialLine::received(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const bool wasFailed = codec_.state() == Rfc2217Codec::State::FAILED;
    codec_.decode(bytes, count, *listener_);
    if (opening_) {
        changed_.notify_all();
        if (!codec_.hasSettled()) return;
        opening_ = false;
    }
    if (!wasFailed && codec_.state() == Rfc2217Codec::State::FAILED) {
        // An option turned off, a setting changed: the line's bytes are no
        // longer the machine's, and nothing more is handed over.
        listener_->onLinkError(connection_.where() + ": " + codec_.problem());
    }
}

void Rfc2217SerialLine::lost(const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (opening_) {
        lostText_ = text;
        changed_.notify_all();
        return;
    }
    if (codec_.state() != Rfc2217Codec::State::FAILED) listener_->onLinkError(text);
}

}  // namespace mub

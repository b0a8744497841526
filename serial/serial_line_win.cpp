#include "serial/serial_line_win.h"

namespace mub {
namespace {

SerialLineListener& ListenerOf(void* context) { return *static_cast<SerialLineListener*>(context); }

void OnData(void* context, const uint8_t* bytes, int32_t count) {
    ListenerOf(context).onLinkData(bytes, count);
}

void OnEvent(void* context, int32_t code) { ListenerOf(context).onLinkEvent(code); }

void OnLineState(void* context, uint32_t outputQueue, uint32_t inputQueue, uint32_t errorFlags,
                 uint32_t statusFlags) {
    ListenerOf(context).onLinkLineState(outputQueue, inputQueue, errorFlags, statusFlags);
}

void OnError(void* context, const std::string& text) { ListenerOf(context).onLinkError(text); }

}  // namespace

bool SerialPortLine::open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) {
    settings_ = SerialSettings{};
    settings_.baudRate = baudRate;
    return port_.open(portNumber, settings_, OnData, OnEvent, OnLineState, OnError, &listener);
}

}  // namespace mub

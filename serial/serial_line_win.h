// The link's serial line over the program's SerialPort: the port's
// handlers, called on its listening thread, pass what they get on to the
// link's listener.
#pragma once

#include "base/serial_line.h"
#include "serial/serial_port.h"

namespace mub {

class SerialPortLine : public SerialLine {
public:
    explicit SerialPortLine(SerialPort& port) : port_(port) {}

    // The settings record carries the rate alone; every other field keeps
    // the port's fallback.
    bool open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) override;
    void close() override { port_.close(); }
    bool send(const std::string& bytes) override { return port_.send(bytes, nullptr); }
    // Both flags, as the link always asks: the port then discards the input
    // only.
    void purgeInput() override { port_.purge(true, true); }
    bool isOpen() override { return port_.isOpen(); }
    // COM ports that are not there: the number names no device, or its
    // path does not exist.
    bool noSuchPort() const override {
        return port_.openCode() == ERROR_FILE_NOT_FOUND || port_.openCode() == ERROR_PATH_NOT_FOUND;
    }

private:
    SerialPort& port_;
    SerialSettings settings_;
};

}  // namespace mub

// The link's serial line over a Linux tty (a USB serial adapter, a
// pseudo-terminal): raw mode, eight data bits, no parity, one stop bit, no
// flow control, at any of the rates of the baud list. One reading thread
// per open line hands what arrives to the listener, as the listening
// thread of the Windows port does.
//
// A tty has a path, not a number: the line opens its one path whatever
// port number the link asks for.
#pragma once

#include <string>
#include <thread>

#include "base/serial_line.h"

namespace mub {

class TtySerialLine : public SerialLine {
public:
    explicit TtySerialLine(std::string path) : path_(std::move(path)) {}
    ~TtySerialLine() override { close(); }
    TtySerialLine(const TtySerialLine&) = delete;
    TtySerialLine& operator=(const TtySerialLine&) = delete;

    bool open(int32_t portNumber, int32_t baudRate, SerialLineListener& listener) override;
    void close() override;
    bool send(const std::string& bytes) override;
    void purgeInput() override;
    bool isOpen() override { return fd_ >= 0; }
    bool noSuchPort() const override { return noSuchPath_; }

private:
    void read();

    std::string path_;
    int fd_ = -1;
    // The last open failed because the path does not exist.
    bool noSuchPath_ = false;
    // Written by close to wake the reading thread out of its wait.
    int wakeRead_ = -1, wakeWrite_ = -1;
    SerialLineListener* listener_ = nullptr;
    std::thread reader_;
};

}  // namespace mub

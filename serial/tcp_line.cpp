#include "serial/tcp_line.h"

namespace mub {

bool TcpSerialLine::open(int32_t, int32_t, SerialLineListener& listener) {
    close();
    listener_ = &listener;
    std::string problem;
    if (connection_.open(*this, &problem)) return true;
    listener_ = nullptr;
    listener.onLinkError(problem);
    return false;
}

void TcpSerialLine::close() {
    connection_.close();
    listener_ = nullptr;
}

}  // namespace mub

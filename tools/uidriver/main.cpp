// uidriver.exe: drives another program's windows from outside, as an
// operator's clicks would. Commands on standard input, one a line; exactly
// one result line for each on standard output, flushed at once, so that a
// test can talk to it through two pipes.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "tools/uidriver/driver.h"
#include "tools/uidriver/protocol.h"

int main() {
    // Byte for byte: no CR LF translation on either pipe.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    uidriver::Driver driver;
    std::string line;
    while (!driver.quitting() && std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        uidriver::Result r = driver.run(uidriver::SplitFields(line));
        std::string out = uidriver::ResultLine(r.ok, r.fields) + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}

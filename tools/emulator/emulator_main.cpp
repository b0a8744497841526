// machine_emulator: serves the emulated machine's loader on a tty, one end
// of a pseudo-terminal pair whose other end a program opens as its COM port.
//
//   machine_emulator [--config=FILE] [--KEY=VALUE ...] [--exit-after-update]
//                    [--quiet] [TTY]
//
// Settings as in the configuration file (README.md); options after the file
// override it. SIGUSR1 unplugs the machine, SIGUSR2 plugs it in again;
// while it is unplugged the tty is closed. A configuration file that has
// changed since it was read is read again when the machine is plugged in:
// another machine is switched on in its place. Prints "ready" on stdout once
// it listens, and one JSON summary line on stderr per ended update.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/text_codec.h"
#include "tools/emulator/clock.h"
#include "tools/emulator/machine_config.h"
#include "tools/emulator/machine_loader.h"
#include "tools/emulator/update_report.h"

namespace {

using namespace mub::emu;
using mub::Cp936ToUtf8;
using mub::Utf8ToCp936;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_unplug = 0;
volatile sig_atomic_t g_plugIn = 0;

void OnSignal(int sig) {
    if (sig == SIGUSR1) g_unplug = 1;
    else if (sig == SIGUSR2) g_plugIn = 1;
    else g_stop = 1;
}

void InstallSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
}

int Usage(const char* message) {
    if (message) std::fprintf(stderr, "machine_emulator: %s\n", message);
    std::fprintf(stderr,
                 "usage: machine_emulator [--config=FILE] [--KEY=VALUE ...] "
                 "[--exit-after-update] [--quiet] [TTY]\n");
    return 2;
}

// Raw mode: no echo, no line editing, no translation of bytes; reads
// return at once with what is there.
int OpenTty(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
    }
    // What the program sent while nobody listened is gone.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EAGAIN) {
            // A line that nobody reads fills up, a noisy one soon: what a
            // signal asks for comes first, and the bytes are lost as they
            // would be on a cable.
            if (g_stop || g_unplug) return true;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        if (!hex.empty()) hex += ' ';
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
    }
    return hex;
}

class Trace {
public:
    explicit Trace(const std::string& path) {
        if (!path.empty()) file_.open(path, std::ios::trunc);
    }
    void Line(uint64_t us, const char* what, const std::string& detail) {
        if (!file_.is_open()) return;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.3f ", us / 1000.0);
        file_ << stamp << what << ' ' << detail << '\n';
        file_.flush();
    }

private:
    std::ofstream file_;
};

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The machine the configuration file and the options describe: the file
// first, so that options override it wherever they stand.
bool ReadMachine(const std::string& configPath, const std::vector<std::string>& options,
                 MachineConfig* config, std::string* error) {
    MachineConfig read;
    if (!configPath.empty() && !LoadMachineConfig(configPath, Utf8ToCp936, &read, error))
        return false;
    for (const std::string& arg : options) {
        size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            *error = "no value in " + arg;
            return false;
        }
        if (!ApplyMachineOption(arg.substr(2, eq - 2), arg.substr(eq + 1), Utf8ToCp936, &read,
                                error))
            return false;
    }
    *config = read;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    MachineConfig config;
    std::string baseDir;
    bool exitAfterUpdate = false;
    bool quiet = false;
    std::string error;

    std::string configPath, ttyArgument;
    std::vector<std::string> options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--config=", 0) == 0) {
            configPath = arg.substr(9);
            baseDir = FolderOf(configPath);
        } else if (arg == "--exit-after-update") {
            exitAfterUpdate = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            return Usage(nullptr);
        } else if (arg.rfind("--", 0) == 0) {
            options.push_back(arg);
        } else {
            ttyArgument = arg;
        }
    }
    std::string configText = configPath.empty() ? std::string() : FileText(configPath);
    if (!ReadMachine(configPath, options, &config, &error)) return Usage(error.c_str());
    if (!ttyArgument.empty()) config.tty = ttyArgument;
    if (config.tty.empty()) return Usage("no tty given");

    InstallSignals();
    SteadyClock clock;
    auto machine = std::make_unique<MachineLoader>(config, clock.NowUs());
    Trace trace(ResolveConfigPath(baseDir, config.traceOut));

    int fd = -1;
    if (machine->plugged()) {
        fd = OpenTty(config.tty);
        if (fd < 0) {
            std::fprintf(stderr, "machine_emulator: cannot open %s: %s\n", config.tty.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (!quiet)
        std::fprintf(stderr, "machine_emulator: serving %s, %u baud, tag %s\n", config.tty.c_str(),
                     machine->baud(), config.tag.c_str());

    int status = 0;
    bool leaving = false;
    while (!g_stop) {
        uint64_t now = clock.NowUs();
        if (g_unplug) {
            g_unplug = 0;
            machine->Unplug(now);
        } else if (g_plugIn) {
            // Not in the same pass as an unplugging: the report of the
            // update it ended is taken first.
            g_plugIn = 0;
            std::string text = configPath.empty() ? std::string() : FileText(configPath);
            MachineConfig next;
            if (text != configText && !machine->plugged()) {
                // Another machine in the place of the one switched off; its
                // tty stays the one served.
                configText = text;
                if (ReadMachine(configPath, options, &next, &error)) {
                    next.tty = config.tty;
                    config = next;
                    machine = std::make_unique<MachineLoader>(config, now);
                } else {
                    std::fprintf(stderr, "machine_emulator: %s: the machine stays as it was\n",
                                 error.c_str());
                }
            }
            machine->PlugIn(now);
        }
        machine->Advance(now);

        // An unplugged machine is gone from the line: the tty is closed
        // until it comes back.
        if (!machine->plugged() && fd >= 0) {
            trace.Line(now, "unplugged", "");
            close(fd);
            fd = -1;
        } else if (machine->plugged() && fd < 0) {
            fd = OpenTty(config.tty);
            if (fd < 0) {
                std::fprintf(stderr, "machine_emulator: cannot reopen %s: %s\n", config.tty.c_str(),
                             std::strerror(errno));
                status = 1;
                break;
            }
            trace.Line(now, "plugged", "");
        }

        std::string out = machine->Take(now);
        if (!out.empty() && fd >= 0) {
            trace.Line(now, "out", Hex(out));
            if (!WriteAll(fd, out)) {
                std::fprintf(stderr, "machine_emulator: write failed: %s\n", std::strerror(errno));
                status = 1;
                break;
            }
        }

        UpdateReport report;
        while (machine->TakeReport(&report)) {
            std::string line = SummaryLine(report, Cp936ToUtf8);
            trace.Line(now, "update", line);
            if (!quiet) std::fprintf(stderr, "%s\n", line.c_str());
            if (!WriteUpdateFiles(report, config, baseDir, Cp936ToUtf8, &error))
                std::fprintf(stderr, "machine_emulator: %s\n", error.c_str());
            leaving = leaving || exitAfterUpdate;
        }
        // The last answer of an update is still on the line when the update
        // ends: leave only once it has gone out.
        if (leaving && !machine->OutputPending()) break;

        // Sleep until the loader's next event or the next byte, at most
        // 50 ms so that signals are seen promptly.
        uint64_t next = machine->NextEventUs();
        uint64_t waitUs = 50000;
        if (next != NEVER) waitUs = next > now ? std::min<uint64_t>(next - now, waitUs) : 0;
        timespec timeout{time_t(waitUs / 1000000), long(waitUs % 1000000) * 1000};
        pollfd p{fd, POLLIN, 0};
        int ready = ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, &timeout, nullptr);
        if (ready > 0 && fd >= 0) {
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                std::string in(buffer, size_t(n));
                uint64_t at = clock.NowUs();
                trace.Line(at, "in", Hex(in));
                machine->Receive(in, at);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                std::fprintf(stderr, "machine_emulator: read failed: %s\n", std::strerror(errno));
                status = 1;
                break;
            } else if (p.revents & (POLLHUP | POLLERR)) {
                // The other end of the pair is gone; nothing will come.
                std::fprintf(stderr, "machine_emulator: %s hung up\n", config.tty.c_str());
                status = 1;
                break;
            }
        }
    }
    if (fd >= 0) {
        // Let the other end read what was written before the tty closes.
        tcdrain(fd);
        close(fd);
    }
    return status;
}

#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/platform.h"
#include "base/text_codec.h"

namespace mub::tool {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    // With argc 0 both ends of the range are argv, which gives an empty list; argc 3 gives two
    // strings.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void PrepareStandardStreams() {}

FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool RegularFileSize(FILE* f, uint64_t* size) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

FILE* CreateReplacement(const std::string& target, std::string* tempPath) {
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    // Only a file is replaced: a rename would put the package in the place
    // of a device or a pipe (in /dev as root) instead of writing into it.
    if (exists && !S_ISREG(st.st_mode)) return nullptr;
    // The temporary lies in the target's folder because rename cannot cross file systems. Without
    // a slash rfind gives npos, and npos + 1 is 0, so "a.mub" gets a temporary in the current
    // folder.
    std::string path = target.substr(0, target.rfind('/') + 1) + ".mubtool-XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd < 0) return nullptr;
    // mkstemp makes a file for its owner alone; the package keeps the
    // permissions of the file it replaces, or gets those of any new file.
    mode_t mode = 0777;
    if (exists) {
        mode &= st.st_mode;
    } else {
        // The mask can be read only by setting it, so it is put back at once. A mask of 022 turns
        // 0666 into 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode &= 0666 & ~mask;
    }
    FILE* f = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        // No stream owns the descriptor on this path, so it is closed directly.
        close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    *tempPath = path;
    return f;
}

bool CloseToDisk(FILE* f) {
    const bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands first so that the stream is released even when the flush failed.
    return std::fclose(f) == 0 && ok;
}

bool MoveOver(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool SyncFile(FILE* f) { return std::fflush(f) == 0 && fsync(fileno(f)) == 0; }

std::string ErrnoText() { return std::strerror(errno); }

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = "";
    if (gethostname(name, sizeof name) != 0) return std::string();
    name[HOST_NAME_MAX] = '\0';
    return name;
}

std::string ToolDirectory() {
    char path[PATH_MAX];
    // readlink writes no terminator; the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

}  // namespace mub::tool

namespace mub::tool {
namespace {

std::atomic<bool>* g_stopFlag = nullptr;

void OnStopSignal(int) {
    // A handler may interrupt any code, so it does no more than an atomic store.
    if (g_stopFlag) g_stopFlag->store(true);
}

}  // namespace

std::string ConsoleText(const std::string& cp936) { return Cp936ToUtf8ForDisplay(cp936); }

std::string ConsoleTextOfUtf8(const std::string& utf8) { return utf8; }

void UseConsoleTextOnConsole() {}

void UseFineTimers() {}

void UseFineTimersOnThisThread() {
#ifdef __linux__
    // Timer slack belongs to a thread, and the thread_local initializer makes the call once in
    // each.
    thread_local const bool fine = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)fine;
#endif
}

bool RewritableTerminal(FILE* stream) {
    const char* term = std::getenv("TERM");
    return isatty(fileno(stream)) && !(term && std::string(term) == "dumb");
}

bool SameTerminal(FILE* a, FILE* b) {
    struct stat sa {}, sb {};
    return isatty(fileno(a)) && isatty(fileno(b)) && fstat(fileno(a), &sa) == 0 &&
           fstat(fileno(b), &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

bool ConsoleTextIsCp936() { return false; }

bool TerminalSize(FILE* stream, int* rows, int* columns) {
    struct winsize ws {};
    // A pseudo-terminal that nobody gave a size reports 0 by 0.
    if (ioctl(fileno(stream), TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0)
        return false;
    *rows = ws.ws_row;
    *columns = ws.ws_col;
    return true;
}

void StopOnInterrupt(std::atomic<bool>* flag) {
    // The flag is stored before the handlers are installed, so that the first signal already finds
    // it.
    g_stopFlag = flag;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace mub::tool

// The command-line emulator on one end of a socat pseudo-terminal pair, the
// test host on the other, speaking as the program does over a COM port:
// every receive polls each millisecond and ends 20 polls after the last
// byte came. Real time, no Wine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/emulator/ride_out_scenario.h"
#include "tests/emulator/test_host.h"

extern char** environ;

namespace {

using hosttest::Outcome;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

pid_t Spawn(const std::vector<std::string>& args, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for a child to end by itself; false when it has not within the time.
bool WaitExit(pid_t pid, int seconds, int* status) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (waitpid(pid, status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The program's COM receive and send over the host end of the pair.
class PtyWire : public hosttest::Wire {
public:
    explicit PtyWire(int fd) : fd_(fd) {}

    uint32_t Send(const std::string& bytes) override {
        buffer_.clear();
        tcflush(fd_, TCIFLUSH);
        ssize_t n = bytes.empty() ? 0 : write(fd_, bytes.data(), bytes.size());
        return n > 0 ? 0 : hosttest::NO_DEVICE;
    }
    std::string ReceiveFixed(size_t count) override { return Receive(count); }
    std::string ReceiveFrame() override { return Receive(0); }
    void Delay(uint64_t us) override { std::this_thread::sleep_for(std::chrono::microseconds(us)); }
    uint64_t NowUs() override {
        return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    }

private:
    std::string Receive(size_t count) {
        int idle = 0;
        size_t seen = 0;
        for (;;) {
            Delay(1000);
            char chunk[512];
            ssize_t n;
            while ((n = read(fd_, chunk, sizeof chunk)) > 0) buffer_.append(chunk, size_t(n));
            if (count == 0 && buffer_.size() >= 2 && buffer_.compare(buffer_.size() - 2, 2, "\r\n") == 0)
                break;
            if (count != 0 && buffer_.size() >= count) break;
            if (buffer_.size() > seen) idle = 0;
            seen = buffer_.size();
            if (++idle > 20) break;
        }
        std::string got;
        got.swap(buffer_);
        tcflush(fd_, TCIFLUSH);
        return got;
    }

    int fd_;
    std::string buffer_;
};

class EmulatorPty : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/emu-pty-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        socat_ = Spawn({SOCAT, "pty,raw,echo=0,link=" + dir_ + "/host",
                        "pty,raw,echo=0,link=" + dir_ + "/machine"},
                       -1);
        ASSERT_GT(socat_, 0);
        struct stat st;
        for (int i = 0; i < 500; ++i) {
            if (stat((dir_ + "/host").c_str(), &st) == 0 && stat((dir_ + "/machine").c_str(), &st) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        host_ = open((dir_ + "/host").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(host_, 0) << "the pair did not come up";
        termios tio;
        tcgetattr(host_, &tio);
        cfmakeraw(&tio);
        tcsetattr(host_, TCSANOW, &tio);
    }

    void TearDown() override {
        if (emulator_ > 0 && !exited_) {
            kill(emulator_, SIGTERM);
            int status = 0;
            if (!WaitExit(emulator_, 5, &status)) {
                ADD_FAILURE() << "the emulator did not end on SIGTERM";
                kill(emulator_, SIGKILL);
                waitpid(emulator_, nullptr, 0);
            }
        }
        if (host_ >= 0) close(host_);
        if (socat_ > 0) {
            kill(socat_, SIGTERM);
            waitpid(socat_, nullptr, 0);
        }
        if (!HasFailure()) std::system(("rm -rf " + dir_).c_str());
    }

    // Starts the emulator with this configuration file text and waits for
    // it to listen.
    void StartEmulator(const std::string& settings, bool exitAfterUpdate = true) {
        std::ofstream(dir_ + "/emu.cfg") << "image_out=image.bin\nsummary_out=summary.json\n"
                                         << "trace_out=trace.txt\nbaud=115200\n"
                                         << settings;
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        std::vector<std::string> args = {MACHINE_EMULATOR, "--config=" + dir_ + "/emu.cfg", "--quiet"};
        if (exitAfterUpdate) args.push_back("--exit-after-update");
        args.push_back(dir_ + "/machine");
        emulator_ = Spawn(args, pipeFds[1]);
        close(pipeFds[1]);
        ASSERT_GT(emulator_, 0);
        std::string line;
        char c;
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
        close(pipeFds[0]);
        ASSERT_EQ(line, "ready") << "see " << dir_;
    }

    void ExpectExitWithSummary(const std::string& expected) {
        int status = 0;
        ASSERT_TRUE(WaitExit(emulator_, 10, &status)) << "the emulator did not end its update";
        exited_ = true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string summary = ReadFile(dir_ + "/summary.json");
        EXPECT_NE(summary.find(expected), std::string::npos) << summary;
        EXPECT_EQ(summary.find('\n'), summary.size() - 1) << "one line";
    }

    std::string dir_;
    pid_t socat_ = -1;
    pid_t emulator_ = -1;
    bool exited_ = false;
    int host_ = -1;
};

hosttest::Package MakePackage(size_t length) {
    hosttest::Package p{"VQ-EMU", "1.0", "1.01", std::string(length, '\0')};
    for (size_t i = 0; i < length; ++i) p.image[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return p;
}

TEST_F(EmulatorPty, UpgradeCapturesTheImageByteForByte) {
    StartEmulator(u8"model=点钞机\nsoftware_version=1.05\n");
    PtyWire wire(host_);
    hosttest::Identity id = hosttest::ReadMachineIdentity(wire, "VQ7A");
    ASSERT_EQ(id.outcome, Outcome::DONE) << hosttest::OutcomeName(id.outcome);
    EXPECT_EQ(id.model, "点钞机");  // code page 936 on the wire, as in this build's literals
    EXPECT_EQ(id.softwareVersion, "1.05");

    hosttest::Package package = MakePackage(5 * 128 + 17);
    hosttest::Transfer t = hosttest::SendImage(wire, package);
    ASSERT_EQ(t.outcome, Outcome::DONE) << hosttest::OutcomeName(t.outcome);
    EXPECT_TRUE(t.blockRequest);
    EXPECT_EQ(t.questions, "MPF");
    ExpectExitWithSummary("\"result\":\"completed\",\"blocks\":6,");
    EXPECT_EQ(ReadFile(dir_ + "/image.bin"), hosttest::PaddedImage(package.image));
    EXPECT_NE(ReadFile(dir_ + "/summary.json").find("\"identity\":{\"F\":\"1.01\",\"M\":\"VQ-EMU\",\"P\":\"1.0\"}"),
              std::string::npos);
}

// A tag that begins with a command byte, through the command: probe, echo,
// the three queries and a whole update.
class EmulatorPtyTag : public EmulatorPty, public ::testing::WithParamInterface<const char*> {};

TEST_P(EmulatorPtyTag, EveryQuestionIsAnswered) {
    const std::string tag = GetParam();
    StartEmulator("tag=" + tag + "\n");
    PtyWire wire(host_);
    hosttest::Identity id = hosttest::ReadMachineIdentity(wire, tag);
    ASSERT_EQ(id.outcome, Outcome::DONE) << hosttest::OutcomeName(id.outcome);
    EXPECT_EQ(id.echoFailures + id.queryFailures[0] + id.queryFailures[1] + id.queryFailures[2], 0);
    EXPECT_EQ(id.model + "/" + id.hardwareVersion + "/" + id.softwareVersion, "VQ-EMU/1.0/1.00");

    hosttest::Package package = MakePackage(2 * 128 + 5);
    hosttest::Transfer t = hosttest::SendImage(wire, package);
    ASSERT_EQ(t.outcome, Outcome::DONE) << hosttest::OutcomeName(t.outcome);
    EXPECT_EQ(t.questions, "MPF");
    ExpectExitWithSummary("\"result\":\"completed\",\"blocks\":3,");
    EXPECT_EQ(ReadFile(dir_ + "/image.bin"), hosttest::PaddedImage(package.image));
}

INSTANTIATE_TEST_SUITE_P(CommandBytesFirst, EmulatorPtyTag, ::testing::Values("MPF1", "^XYZ", "FQ7A"));

TEST_F(EmulatorPty, RefusedAndUnansweredBlocksAreSentAgain) {
    StartEmulator("nak_at=2\nsilent_at=4\ncorrupt_answers=P:2\n");
    PtyWire wire(host_);
    hosttest::Identity id = hosttest::ReadMachineIdentity(wire, "VQ7A");
    ASSERT_EQ(id.outcome, Outcome::DONE);
    EXPECT_EQ(id.queryFailures[1], 2);

    hosttest::Package package = MakePackage(4 * 128);
    hosttest::Transfer t = hosttest::SendImage(wire, package);
    ASSERT_EQ(t.outcome, Outcome::DONE);
    EXPECT_EQ(t.replies, "\x06\x15\x06-\x06\x06");
    EXPECT_EQ(t.blocksSent, (std::vector<size_t>{0, 1, 1, 2, 2, 3}));
    ExpectExitWithSummary("\"naks\":1,\"timeouts\":1,");
    EXPECT_EQ(ReadFile(dir_ + "/image.bin"), package.image);
}

// The faults for the tool's failure handling, from the configuration file.
// Over COM a poll keeps only the last byte that came, so the stray byte in
// front of an answer may go unseen; the one in place of an answer is seen.
TEST_F(EmulatorPty, FaultsTheToolRidesOut) {
    StartEmulator(hosttest::RIDE_OUT_SETTINGS);
    PtyWire wire(host_);
    hosttest::Package package = MakePackage(3 * 128);
    hosttest::Transfer t = hosttest::RideOut(wire, package);
    EXPECT_NE(t.otherBytes.find('?'), std::string::npos);
    ExpectExitWithSummary(std::string("\"result\":\"completed\",") + hosttest::RIDE_OUT_SUMMARY);
    EXPECT_EQ(ReadFile(dir_ + "/image.bin"), package.image);
}

// Updates that end before the image is through, each with its summary:
// the machine's EOT at a block, and a host that gives up after four NAKs
// and then says nothing, whose update the command ends after the silence.
struct EndingCase {
    const char* name;
    const char* settings;
    Outcome outcome;
    const char* replies;
    const char* summary;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class EmulatorPtyEnding : public EmulatorPty, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EmulatorPtyEnding, TheUpdateEndsWithItsSummary) {
    const EndingCase& c = GetParam();
    StartEmulator(c.settings);
    PtyWire wire(host_);
    ASSERT_EQ(hosttest::ReadMachineIdentity(wire, "VQ7A").outcome, Outcome::DONE);
    hosttest::Transfer t = hosttest::SendImage(wire, MakePackage(3 * 128));
    EXPECT_EQ(t.outcome, c.outcome) << hosttest::OutcomeName(t.outcome);
    EXPECT_EQ(t.replies, c.replies);
    ExpectExitWithSummary(c.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Early, EmulatorPtyEnding,
    ::testing::Values(
        EndingCase{"EotAtABlock", "eot_at=2\n", Outcome::EOT_RECEIVED, "\x06\x04",
                   "\"result\":\"eot_fault\",\"blocks\":1,"},
        EndingCase{"HostGivesUpAndFallsQuiet", "nak_at=2,3,4,5\nabandon_after_ms=500\n",
                   Outcome::TOO_MANY_FAILURES, "\x06\x15\x15\x15\x15",
                   "\"result\":\"abandoned\",\"blocks\":1,\"frames\":5,\"naks\":4,"}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// A machine that fell silent on a noisy line makes noise until it is
// switched off, whether anybody reads the line or not: once the line is
// full, a signal still ends it.
TEST_F(EmulatorPty, ANoisyLineThatNobodyReadsStillEndsOnASignal) {
    StartEmulator("baud=0\nquestions=\nfall_silent_at=1\nnoise_every_us=10\n", false);
    const std::string start = "\x5E" + hosttest::BlockFrame(std::string(128, 'x'), 0, 1);
    ASSERT_EQ(write(host_, start.data(), start.size()), ssize_t(start.size()));
    // A hundred thousand bytes a second, far more than the pair holds.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    char first[2];
    ASSERT_EQ(read(host_, first, 2), 2);
    EXPECT_EQ(std::string(first, 2), "C?");
    kill(emulator_, SIGTERM);
    int status = 0;
    ASSERT_TRUE(WaitExit(emulator_, 3, &status)) << "the emulator hangs in its write";
    exited_ = true;
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

TEST_F(EmulatorPty, UnpluggedByASignalItIsGoneUntilPluggedIn) {
    StartEmulator("", false);
    PtyWire wire(host_);
    ASSERT_EQ(hosttest::ReadMachineIdentity(wire, "VQ7A").outcome, Outcome::DONE);
    kill(emulator_, SIGUSR1);
    // The emulator closes its tty; probes go unanswered.
    std::string trace;
    for (int i = 0; i < 200 && trace.find("unplugged") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        trace = ReadFile(dir_ + "/trace.txt");
    }
    ASSERT_NE(trace.find("unplugged"), std::string::npos);
    EXPECT_EQ(hosttest::ReadMachineIdentity(wire, "VQ7A", 3).outcome, Outcome::NO_TAG);
    kill(emulator_, SIGUSR2);
    hosttest::Identity id;
    for (int i = 0; i < 10; ++i) {
        id = hosttest::ReadMachineIdentity(wire, "VQ7A", 10);
        if (id.outcome == Outcome::DONE) break;
    }
    EXPECT_EQ(id.outcome, Outcome::DONE);
}

// Switched on again after its file changed, the emulator is the machine the
// file now describes (a bench where one machine is swapped for the next);
// with the file unchanged it is the same machine, freshly switched on.
TEST_F(EmulatorPty, PluggedInAfterItsFileChangedItIsAnotherMachine) {
    StartEmulator("software_version=1.00\n", false);
    PtyWire wire(host_);
    ASSERT_EQ(hosttest::ReadMachineIdentity(wire, "VQ7A").softwareVersion, "1.00");
    const struct {
        const char* file;  // the new file; empty: unchanged
        const char* tag;
        const char* softwareVersion;
    } swaps[] = {{"software_version=2.00\nmodel=VQ-NEXT\ntag=VQ7B\n", "VQ7B", "2.00"},
                 {"", "VQ7B", "2.00"},
                 {"software_version=oops\nflash_capacity=lots\n", "VQ7B", "2.00"}};
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.file);
        kill(emulator_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (*swap.file) {
            std::ofstream(dir_ + "/emu.cfg.new") << "baud=115200\n" << swap.file;
            ASSERT_EQ(rename((dir_ + "/emu.cfg.new").c_str(), (dir_ + "/emu.cfg").c_str()), 0);
        }
        kill(emulator_, SIGUSR2);
        hosttest::Identity id;
        for (int i = 0; i < 10 && id.model.empty(); ++i)
            id = hosttest::ReadMachineIdentity(wire, swap.tag, 10);
        EXPECT_EQ(id.outcome, Outcome::DONE);
        EXPECT_EQ(id.softwareVersion, swap.softwareVersion);
    }
}

}  // namespace

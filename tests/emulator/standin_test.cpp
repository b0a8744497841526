// The stand-in BridgeMini.dll under Wine, as the program meets it: copied
// into a folder of its own with a BridgeMini.cfg beside it, loaded by path,
// its six functions bound by their plain names, driven in real time by the
// test host.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/emulator/ride_out_scenario.h"
#include "tests/emulator/test_host.h"
#include "tests/support/end_on_crash_win.h"

namespace {

using hosttest::Outcome;

typedef int32_t(__stdcall* ConnectFn)(int32_t*, int32_t);
typedef int32_t(__stdcall* ConfigFn)(int32_t*);
typedef int32_t(__stdcall* SetModeFn)(int32_t*, uint8_t*, int32_t);
typedef int32_t(__stdcall* WriteFn)(int32_t*, const uint8_t*, int32_t, int32_t*);
typedef int32_t(__stdcall* ReadFn)(int32_t*, uint8_t*, int32_t, int32_t*);

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ExeDirectory() {
    char path[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path);
    return p.substr(0, p.find_last_of("\\/"));
}

uint64_t NowUs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

template <typename Fn>
Fn Bind(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// One loaded copy of the library with its configuration.
class StandIn {
public:
    explicit StandIn(const std::string& settings) {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        static int serial = 0;
        dir_ = std::string(temp) + "emu-standin-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(++serial);
        CreateDirectoryA(dir_.c_str(), nullptr);
        std::string built = ExeDirectory() + "\\standin\\BridgeMini.dll";
        EXPECT_TRUE(CopyFileA(built.c_str(), (dir_ + "\\BridgeMini.dll").c_str(), FALSE)) << built;
        std::ofstream(dir_ + "\\BridgeMini.cfg", std::ios::binary)
            << "image_out=image.bin\nsummary_out=summary.json\ntrace_out=trace.txt\n" << settings;
        module_ = LoadLibraryA((dir_ + "\\BridgeMini.dll").c_str());
        EXPECT_NE(module_, nullptr) << "error " << GetLastError();
    }
    ~StandIn() {
        if (module_) FreeLibrary(module_);
        // A library freed while it watches an open update stays loaded, its
        // files in use, until that update has ended.
        for (int i = 0; i < 500; ++i) {
            for (const char* name :
                 {"BridgeMini.dll", "BridgeMini.cfg", "image.bin", "summary.json", "trace.txt"})
                DeleteFileA((dir_ + "\\" + name).c_str());
            if (RemoveDirectoryA(dir_.c_str())) break;
            Sleep(10);
        }
    }

    bool loaded() const { return module_ != nullptr; }
    void Free() {
        FreeLibrary(module_);
        module_ = nullptr;
    }
    std::string File(const char* name) const { return ReadFile(dir_ + "\\" + name); }
    // A new BridgeMini.cfg, written whole beside the old one and renamed.
    void Rewrite(const std::string& settings) const {
        std::string next = dir_ + "\\BridgeMini.cfg.new";
        std::ofstream(next, std::ios::binary) << settings;
        EXPECT_TRUE(MoveFileExA(next.c_str(), (dir_ + "\\BridgeMini.cfg").c_str(),
                                MOVEFILE_REPLACE_EXISTING));
    }
    // A file that the library writes by itself, once it holds a whole line
    // (empty after ten seconds without).
    std::string AwaitLine(const char* name) const {
        std::string text;
        for (int i = 0; i < 1000 && text.find('\n') == std::string::npos; ++i) {
            Sleep(10);
            text = File(name);
        }
        return text;
    }

    // The six functions by their undecorated names.
    hosttest::BridgeCalls Calls() const {
        hosttest::BridgeCalls c;
        auto connect = Bind<ConnectFn>(module_, "MA101_ConnectBridge");
        auto disconnect = Bind<ConfigFn>(module_, "MA101_DisconnectBridge");
        auto setMode = Bind<SetModeFn>(module_, "MA101_SetMode");
        auto write = Bind<WriteFn>(module_, "MA101_WriteData");
        auto read = Bind<ReadFn>(module_, "MA101_ReadData");
        auto clear = Bind<ConfigFn>(module_, "MA101_ClearDevBuffer");
        EXPECT_TRUE(connect && disconnect && setMode && write && read && clear);
        c.connect = connect;
        c.disconnect = disconnect;
        c.setMode = setMode;
        c.write = write;
        c.read = read;
        c.clear = clear;
        return c;
    }

    hosttest::BridgeWire Wire() const {
        return hosttest::BridgeWire(
            Calls(), [] { return NowUs(); },
            [](uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); });
    }

private:
    std::string dir_;
    HMODULE module_ = nullptr;
};

hosttest::Package MakePackage(size_t length) {
    hosttest::Package p{"VQ-EMU", "1.0", "1.01", std::string(length, '\0')};
    for (size_t i = 0; i < length; ++i) p.image[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    return p;
}

TEST(EmulatorStandIn, UpgradeThroughTheLibraryCapturesTheImage) {
    StandIn standIn(u8"model=点钞机\nhardware_version=H2\n");
    ASSERT_TRUE(standIn.loaded());
    hosttest::BridgeWire wire = standIn.Wire();
    ASSERT_EQ(wire.Connect(7), 0u);
    hosttest::Identity id = hosttest::ReadMachineIdentity(wire, "VQ7A");
    ASSERT_EQ(id.outcome, Outcome::DONE) << hosttest::OutcomeName(id.outcome);
    EXPECT_EQ(id.model, "点钞机");  // code page 936, converted from the UTF-8 file
    EXPECT_EQ(id.hardwareVersion, "H2");

    hosttest::Package package = MakePackage(6 * 128 + 40);
    hosttest::Transfer t = hosttest::SendImage(wire, package);
    ASSERT_EQ(t.outcome, Outcome::DONE) << hosttest::OutcomeName(t.outcome);
    EXPECT_EQ(t.questions, "MPF");
    EXPECT_EQ(wire.Disconnect(), 0u);

    EXPECT_EQ(standIn.File("image.bin"), hosttest::PaddedImage(package.image));
    std::string summary = standIn.File("summary.json");
    EXPECT_NE(summary.find("\"result\":\"completed\",\"blocks\":7,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"identity_answers\":3,"), std::string::npos) << summary;
    std::string trace = standIn.File("trace.txt");
    EXPECT_NE(trace.find("SetMode 01 07 00 01 baud=115200 -> 0x00000000"), std::string::npos) << trace;
}

// A tag that begins with a command byte, through the library in real time:
// probe, echo, the three queries and a whole update.
TEST(EmulatorStandIn, TagsBeginningWithACommandByte) {
    for (const char* tag : {"MPF1", "^XYZ", "FQ7A"}) {
        StandIn standIn(std::string("tag=") + tag + "\n");
        ASSERT_TRUE(standIn.loaded());
        hosttest::BridgeWire wire = standIn.Wire();
        ASSERT_EQ(wire.Connect(5), 0u);
        hosttest::Identity id = hosttest::ReadMachineIdentity(wire, tag);
        ASSERT_EQ(id.outcome, Outcome::DONE) << tag << ": " << hosttest::OutcomeName(id.outcome);
        EXPECT_EQ(id.echoFailures + id.queryFailures[0] + id.queryFailures[1] + id.queryFailures[2], 0)
            << tag;
        EXPECT_EQ(id.model + "/" + id.hardwareVersion + "/" + id.softwareVersion, "VQ-EMU/1.0/1.00")
            << tag;

        hosttest::Package package = MakePackage(2 * 128);
        hosttest::Transfer t = hosttest::SendImage(wire, package);
        EXPECT_EQ(t.outcome, Outcome::DONE) << tag << ": " << hosttest::OutcomeName(t.outcome);
        EXPECT_EQ(t.questions, "MPF") << tag;
        EXPECT_EQ(wire.Disconnect(), 0u);
        EXPECT_EQ(standIn.File("image.bin"), package.image) << tag;
    }
}

TEST(EmulatorStandIn, FaultsFromTheConfigurationFile) {
    StandIn standIn("nak_at=2\nsilent_at=4\ncorrupt_answers=F:1\nwrong_probe_answers=2\n");
    ASSERT_TRUE(standIn.loaded());
    hosttest::BridgeWire wire = standIn.Wire();
    ASSERT_EQ(wire.Connect(5), 0u);
    hosttest::Identity id = hosttest::ReadMachineIdentity(wire, "VQ7A");
    ASSERT_EQ(id.outcome, Outcome::DONE);
    EXPECT_EQ(id.probes, 3);
    EXPECT_EQ(id.queryFailures[2], 1);

    hosttest::Package package = MakePackage(4 * 128);
    hosttest::Transfer t = hosttest::SendImage(wire, package);
    ASSERT_EQ(t.outcome, Outcome::DONE);
    EXPECT_EQ(t.replies, "\x06\x15\x06-\x06\x06");
    EXPECT_EQ(standIn.File("image.bin"), package.image);
    EXPECT_NE(standIn.File("summary.json").find("\"naks\":1,\"timeouts\":1,"), std::string::npos);
}

// The faults for the tool's failure handling, from the configuration file.
// Over USB the host reads one byte a poll and sees every stray byte.
TEST(EmulatorStandIn, FaultsTheToolRidesOut) {
    StandIn standIn(std::string(hosttest::RIDE_OUT_SETTINGS) + "stray_byte=0xA5\n");
    ASSERT_TRUE(standIn.loaded());
    hosttest::BridgeWire wire = standIn.Wire();
    ASSERT_EQ(wire.Connect(5), 0u);
    hosttest::Package package = MakePackage(3 * 128);
    hosttest::Transfer t = hosttest::RideOut(wire, package);
    EXPECT_EQ(t.otherBytes, "\xA5\xA5");
    EXPECT_EQ(standIn.File("image.bin"), package.image);
    std::string summary = standIn.File("summary.json");
    EXPECT_NE(summary.find(hosttest::RIDE_OUT_SUMMARY), std::string::npos) << summary;
}

TEST(EmulatorStandIn, EndingFaultsSendTheirByte) {
    struct Case {
        const char* settings;
        Outcome outcome;
        const char* replies;
        const char* result;
    } cases[] = {
        {"eot_at=2\n", Outcome::EOT_RECEIVED, "\x06\x04", "\"result\":\"eot_fault\""},
        {"can_at=1\n", Outcome::CAN_RECEIVED, "\x18", "\"result\":\"can_fault\""},
        {"flash_capacity=256\n", Outcome::CAN_RECEIVED, "\x06\x06\x18", "\"result\":\"too_large\""},
    };
    for (const Case& c : cases) {
        StandIn standIn(c.settings);
        ASSERT_TRUE(standIn.loaded());
        hosttest::BridgeWire wire = standIn.Wire();
        ASSERT_EQ(wire.Connect(5), 0u);
        hosttest::Transfer t = hosttest::SendImage(wire, MakePackage(3 * 128));
        EXPECT_EQ(t.outcome, c.outcome) << c.settings;
        EXPECT_EQ(t.replies, c.replies) << c.settings;
        EXPECT_NE(standIn.File("summary.json").find(c.result), std::string::npos) << c.settings;
    }
}

TEST(EmulatorStandIn, UnpluggedAndPluggedInAgain) {
    StandIn standIn("unplugged=1\nreplug_after_ms=300\nunplug_at=2\ndevice_in_use=1\n");
    ASSERT_TRUE(standIn.loaded());
    hosttest::BridgeWire wire = standIn.Wire();
    EXPECT_EQ(wire.Connect(5), hosttest::NO_DEVICE);
    // Polled as the program does until the machine is there.
    uint32_t status = hosttest::NO_DEVICE;
    uint64_t giveUp = NowUs() + 5000000;
    while (status == hosttest::NO_DEVICE && NowUs() < giveUp) {
        Sleep(20);
        status = wire.Connect(5);
    }
    EXPECT_EQ(status, 0xE0000012u);  // then the device number is taken once
    EXPECT_EQ(wire.Connect(5), 0u);

    ASSERT_EQ(hosttest::ReadMachineIdentity(wire, "VQ7A").outcome, Outcome::DONE);
    hosttest::Transfer t = hosttest::SendImage(wire, MakePackage(3 * 128));
    EXPECT_EQ(t.outcome, Outcome::LINK_LOST);
    EXPECT_NE(standIn.File("summary.json").find("\"result\":\"unplugged\""), std::string::npos);
    EXPECT_EQ(wire.Connect(5), hosttest::NO_DEVICE);
    EXPECT_EQ(wire.Disconnect(), 0u);
}

// A host that gives up midway and then calls nothing more: the library
// ends the update after the silence all the same and writes its summary.
TEST(EmulatorStandIn, AHostThatGivesUpAndFallsQuietGetsASummary) {
    StandIn standIn("nak_at=2,3,4,5\nabandon_after_ms=300\n");
    ASSERT_TRUE(standIn.loaded());
    hosttest::BridgeWire wire = standIn.Wire();
    ASSERT_EQ(wire.Connect(5), 0u);
    hosttest::Transfer t = hosttest::SendImage(wire, MakePackage(3 * 128));
    EXPECT_EQ(t.outcome, Outcome::TOO_MANY_FAILURES);
    std::string summary = standIn.AwaitLine("summary.json");
    EXPECT_NE(summary.find("\"result\":\"abandoned\",\"blocks\":1,\"frames\":5,\"naks\":4,"),
              std::string::npos)
        << summary;
    // The program's next call finds the machine idle.
    EXPECT_EQ(wire.Connect(5), 0u);
    EXPECT_EQ(hosttest::ReadMachineIdentity(wire, "VQ7A").outcome, Outcome::DONE);
}

// The library freed while an update is open: it stays in place until the
// update has ended after the silence, and still writes its summary.
TEST(EmulatorStandIn, FreedWhileAnUpdateIsOpen) {
    StandIn standIn("nak_at=2,3,4,5\nabandon_after_ms=300\n");
    ASSERT_TRUE(standIn.loaded());
    hosttest::BridgeWire wire = standIn.Wire();
    ASSERT_EQ(wire.Connect(5), 0u);
    EXPECT_EQ(hosttest::SendImage(wire, MakePackage(3 * 128)).outcome, Outcome::TOO_MANY_FAILURES);
    standIn.Free();
    std::string summary = standIn.AwaitLine("summary.json");
    EXPECT_NE(summary.find("\"result\":\"abandoned\""), std::string::npos) << summary;
}

// A changed file is a new machine at the next connect, never under a
// connection; a file that no longer reads fails the calls until it is good.
TEST(EmulatorStandIn, ChangedFileTakesEffectAtTheNextConnect) {
    StandIn standIn("");
    ASSERT_TRUE(standIn.loaded());
    hosttest::BridgeWire wire = standIn.Wire();
    auto model = [&] {
        hosttest::Identity id = hosttest::ReadMachineIdentity(wire, "VQ7A");
        return id.outcome == Outcome::DONE ? id.model : hosttest::OutcomeName(id.outcome);
    };
    ASSERT_EQ(wire.Connect(5), 0u);
    EXPECT_EQ(model(), "VQ-EMU");
    standIn.Rewrite("model=SECOND\n");
    ASSERT_EQ(wire.Connect(5), 0u);  // still connected: the same machine
    EXPECT_EQ(model(), "VQ-EMU");
    EXPECT_EQ(wire.Disconnect(), 0u);
    ASSERT_EQ(wire.Connect(5), 0u);
    EXPECT_EQ(model(), "SECOND");
    EXPECT_EQ(wire.Disconnect(), 0u);

    standIn.Rewrite("nak_at=soon\n");
    EXPECT_EQ(wire.Connect(5), 0xE00000F0u);
    standIn.Rewrite("model=THIRD-ONE\n");
    ASSERT_EQ(wire.Connect(5), 0u);
    EXPECT_EQ(model(), "THIRD-ONE");
    EXPECT_EQ(wire.Disconnect(), 0u);
}

// An update the host left open does not keep the old machine: swapped, it
// ends as unplugged, its summary written, and the new machine answers.
TEST(EmulatorStandIn, ChangedFileEndsAnUpdateLeftOpen) {
    StandIn standIn("nak_at=2,3,4,5\nabandon_after_ms=600000\n");
    ASSERT_TRUE(standIn.loaded());
    hosttest::BridgeWire wire = standIn.Wire();
    ASSERT_EQ(wire.Connect(5), 0u);
    EXPECT_EQ(hosttest::SendImage(wire, MakePackage(3 * 128)).outcome, Outcome::TOO_MANY_FAILURES);
    EXPECT_EQ(wire.Disconnect(), 0u);
    standIn.Rewrite("model=SECOND\nsummary_out=summary.json\n");
    ASSERT_EQ(wire.Connect(5), 0u);
    std::string summary = standIn.File("summary.json");
    EXPECT_NE(summary.find("\"result\":\"unplugged\""), std::string::npos) << summary;
    hosttest::Identity id = hosttest::ReadMachineIdentity(wire, "VQ7A");
    EXPECT_EQ(id.model, "SECOND");
    EXPECT_EQ(wire.Disconnect(), 0u);
}

TEST(EmulatorStandIn, BadConfigurationFailsEveryCall) {
    StandIn standIn("nak_at=soon\n");
    ASSERT_TRUE(standIn.loaded());
    hosttest::BridgeWire wire = standIn.Wire();
    EXPECT_EQ(wire.Connect(5), 0xE00000F0u);
    EXPECT_NE(wire.Send("\x7F"), 0u);
}

}  // namespace

// The binding of BridgeMini.dll: bound by name from the program's own
// folder on first use. The test program copies itself, with or without the
// stand-in library beside it, into a fresh folder and runs the copy there,
// so that "the program's folder" is one the test controls.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/system_win.h"
#include "link/bridge.h"

namespace mub {
namespace {

constexpr const char* kChildFlag = "--bridge-child";

// The calls a connection makes, as the program makes them: returns the
// first status that differs from what a present, well-behaved machine
// answers, as the child's exit code (0: all as expected).
int RunChild(bool libraryPresent) {
    BridgeConfig config = PROGRAM_BRIDGE_CONFIG;
    if (BridgeLibraryPresent() != libraryPresent) return 10;
    if (!libraryPresent) {
        // Disconnect never loads the library; every other call reports a
        // lost link and leaves its arguments alone.
        if (MA101_DisconnectBridge(&config) != 0) return 11;
        int32_t count = -7;
        uint8_t byte = 0;
        if (MA101_ReadData(&config, &byte, 1, &count) != LINK_NO_DEVICE || count != -7) return 12;
        if (MA101_ConnectBridge(&config, BRIDGE_DEVICE_NUMBER) != LINK_NO_DEVICE) return 13;
        return 0;
    }
    if (MA101_ConnectBridge(&config, BRIDGE_DEVICE_NUMBER) != 0) return 20;
    BridgeMode mode = MakeBridgeMode(7);
    if (MA101_SetMode(&config, &mode, 4) != 0) return 21;
    MA101_ClearDevBuffer(&config);
    const uint8_t probe = 0x7F;
    int32_t written = 0;
    config.writeTimeout = 20;
    if (MA101_WriteData(&config, &probe, 1, &written) != 0) return 22;
    uint8_t tag[4] = {};
    int32_t count = 0;
    config.readTimeout = 80;
    MA101_ReadData(&config, tag, 4, &count);
    if (static_cast<int16_t>(count) != 4 || std::string(reinterpret_cast<char*>(tag), 4) != "VQ7A")
        return 23;
    if (MA101_DisconnectBridge(&config) != 0) return 24;
    return 0;
}

std::string ThisProgram() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n);
}

// Runs a copy of this program in a fresh folder; the copy's exit code.
DWORD RunCopy(bool withLibrary) {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    std::string dir = std::string(temp) + "mub_bridge_" + std::to_string(GetCurrentProcessId()) +
                      (withLibrary ? "_with" : "_without");
    CreateDirectoryA(dir.c_str(), nullptr);
    std::string exe = dir + "\\bridge_binding_child.exe";
    std::string library = dir + "\\" + BRIDGE_LIBRARY_NAME;
    EXPECT_TRUE(CopyFileA(ThisProgram().c_str(), exe.c_str(), FALSE));
    if (withLibrary) {
        std::string standIn = ProgramDirectory() + "\\standin\\" + BRIDGE_LIBRARY_NAME;
        EXPECT_TRUE(CopyFileA(standIn.c_str(), library.c_str(), FALSE)) << standIn;
    }
    std::string commandLine = "\"" + exe + "\" " + kChildFlag + (withLibrary ? " 1" : " 0");
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    DWORD code = 99;
    if (CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                       dir.c_str(), &si, &pi)) {
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    DeleteFileA(exe.c_str());
    DeleteFileA(library.c_str());
    RemoveDirectoryA(dir.c_str());
    return code;
}

TEST(BridgeBinding, WithoutTheLibraryEveryCallIsALostLinkAndDisconnectIsHarmless) {
    EXPECT_EQ(RunCopy(false), 0u);
}

TEST(BridgeBinding, TheLibraryBesideTheProgramIsBoundByName) {
    EXPECT_EQ(RunCopy(true), 0u);
}

}  // namespace
}  // namespace mub

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == mub::kChildFlag)
        return mub::RunChild(std::string(argv[2]) == "1");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

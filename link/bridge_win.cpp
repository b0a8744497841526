#include <windows.h>

#include <atomic>
#include <mutex>

#include "base/system_win.h"
#include "link/bridge_win.h"

namespace mub {
namespace {

std::atomic<bool> g_loadAttempted{false};

struct BridgeFunctions {
    MA101_ConnectBridgeFn connect = nullptr;
    MA101_DisconnectBridgeFn disconnect = nullptr;
    MA101_SetModeFn setMode = nullptr;
    MA101_WriteDataFn write = nullptr;
    MA101_ReadDataFn read = nullptr;
    MA101_ClearDevBufferFn clear = nullptr;
    // Why the library cannot serve, in the system's words; empty when it can.
    std::string failure;
};

template <typename Fn>
void Bind(HMODULE module, const char* name, Fn* fn, std::string* failure) {
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!*fn && failure->empty()) *failure = SystemErrorText(name, GetLastError());
}

// Loaded once, by full path: a library of that name elsewhere on the search
// path must never stand in for the one beside the program. The module stays
// loaded until the process ends.
const BridgeFunctions& Functions() {
    static BridgeFunctions functions;
    static std::once_flag once;
    std::call_once(once, [] {
        g_loadAttempted = true;
        std::string path = ProgramFile(BRIDGE_LIBRARY_NAME);
        HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module) {
            functions.failure = SystemErrorText(BRIDGE_LIBRARY_NAME, GetLastError());
            return;
        }
        std::string* failure = &functions.failure;
        Bind(module, "MA101_ConnectBridge", &functions.connect, failure);
        Bind(module, "MA101_DisconnectBridge", &functions.disconnect, failure);
        Bind(module, "MA101_SetMode", &functions.setMode, failure);
        Bind(module, "MA101_WriteData", &functions.write, failure);
        Bind(module, "MA101_ReadData", &functions.read, failure);
        Bind(module, "MA101_ClearDevBuffer", &functions.clear, failure);
    });
    return functions;
}

uint32_t Status(int32_t result) { return static_cast<uint32_t>(result); }

}  // namespace

uint32_t MA101_ConnectBridge(BridgeConfig* config, int32_t deviceNumber) {
    auto fn = Functions().connect;
    return fn ? Status(fn(config, deviceNumber)) : BRIDGE_NOT_LOADED;
}

uint32_t MA101_DisconnectBridge(BridgeConfig* config) {
    // Nothing can be connected through a library that was never loaded;
    // loading it only to disconnect would make the exit depend on it.
    if (!g_loadAttempted.load()) return 0;
    auto fn = Functions().disconnect;
    return fn ? Status(fn(config)) : BRIDGE_NOT_LOADED;
}

uint32_t MA101_SetMode(BridgeConfig* config, BridgeMode* mode, int32_t length) {
    auto fn = Functions().setMode;
    return fn ? Status(fn(config, mode->bytes, length)) : BRIDGE_NOT_LOADED;
}

uint32_t MA101_WriteData(BridgeConfig* config, const uint8_t* data, int32_t length,
                         int32_t* written) {
    auto fn = Functions().write;
    return fn ? Status(fn(config, data, length, written)) : BRIDGE_NOT_LOADED;
}

uint32_t MA101_ReadData(BridgeConfig* config, uint8_t* buffer, int32_t length, int32_t* count) {
    auto fn = Functions().read;
    return fn ? Status(fn(config, buffer, length, count)) : BRIDGE_NOT_LOADED;
}

uint32_t MA101_ClearDevBuffer(BridgeConfig* config) {
    auto fn = Functions().clear;
    return fn ? Status(fn(config)) : BRIDGE_NOT_LOADED;
}

uint32_t LibraryBridge::connect(BridgeConfig& config, int32_t deviceNumber) {
    return MA101_ConnectBridge(&config, deviceNumber);
}

uint32_t LibraryBridge::disconnect(BridgeConfig& config) { return MA101_DisconnectBridge(&config); }

uint32_t LibraryBridge::setMode(BridgeConfig& config, BridgeMode& mode, int32_t length) {
    return MA101_SetMode(&config, &mode, length);
}

uint32_t LibraryBridge::write(BridgeConfig& config, const uint8_t* data, int32_t length,
                              int32_t* written) {
    return MA101_WriteData(&config, data, length, written);
}

uint32_t LibraryBridge::read(BridgeConfig& config, uint8_t* buffer, int32_t length,
                             int32_t* count) {
    return MA101_ReadData(&config, buffer, length, count);
}

uint32_t LibraryBridge::clear(BridgeConfig& config) { return MA101_ClearDevBuffer(&config); }

bool LibraryBridge::usable(std::string* reason) {
    const BridgeFunctions& f = Functions();
    if (f.failure.empty()) return true;
    *reason = f.failure;
    return false;
}

bool BridgeLibraryPresent() {
    std::string path = ProgramFile(BRIDGE_LIBRARY_NAME);
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace mub

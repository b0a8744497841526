// The stand-in BridgeMini.dll: no USB at all, but a counting machine's
// loader inside the library, behind the six functions of the vendor's
// bridge library, for tests and demonstrations without a machine on the
// desk. It is configured by BridgeMini.cfg beside it (the emulator's
// key=value format, read at the first call) and runs on real time. A file
// that has changed since is read again at a connect while nothing is
// connected: a machine switched off (an update it had open ends as
// unplugged), swapped and switched on, so that a test may change the
// machine while the program keeps running. Write the new file whole (write beside it, then rename).
//
// It must never ship beside the program: the build puts it in a folder of
// its own.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/text_codec.h"
#include "tools/emulator/bridge_device.h"
#include "tools/emulator/update_report.h"

namespace {

using namespace mub::emu;
using mub::Cp936ToUtf8;
using mub::Utf8ToCp936;

constexpr const char* CONFIG_FILE_NAME = "BridgeMini.cfg";
// How often the watch over an open update lets the machine's time pass.
constexpr DWORD WATCH_INTERVAL_MS = 50;

std::string LibraryDirectory() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&LibraryDirectory), &self);
    char path[MAX_PATH] = {0};
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    return FolderOf(std::string(path, n));
}

class StandIn {
public:
    StandIn() {
        baseDir_ = LibraryDirectory();
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Load();
    }
    // Never waits for the watch: it may be the very thread that unloads the
    // library.
    ~StandIn() {
        if (thread_) CloseHandle(thread_);
        if (stop_) CloseHandle(stop_);
    }

    // Before a connect: a changed file makes a new machine, but never under
    // a connection. An update that the program left open ends as the old
    // machine is switched off, with its summary, and its watch with it.
    void ReloadIfChanged() {
        if (device_->connected() || !(FileStamp(ConfigPath()) != stamp_)) return;
        if (thread_) EndWatch();
        device_->loader().Unplug(clock_.NowUs());
        device_->Sync();
        Load();
    }

    // A configuration that did not read makes every call fail, so that the
    // mistake shows instead of a machine with settings nobody asked for.
    bool usable() const { return error_.empty(); }
    BridgeDevice& device() { return *device_; }

    // After every call, under the lock: a watch while an update is open, and
    // none once it has ended, so that no thread of the library outlives the
    // call that found the update ended.
    void Watch() {
        bool open = config_.abandonAfterMs > 0 && device_->loader().UpdateOpen();
        if (thread_ && (!open || watchEnded_)) EndWatch();
        if (open && !thread_) StartWatch();
    }

private:
    // When and how long the file was last written; all zero without a file.
    struct Stamp {
        FILETIME written{};
        DWORD sizeLow = 0;
        bool operator!=(const Stamp& o) const {
            return written.dwLowDateTime != o.written.dwLowDateTime ||
                   written.dwHighDateTime != o.written.dwHighDateTime || sizeLow != o.sizeLow;
        }
    };
    static Stamp FileStamp(const std::string& path) {
        Stamp stamp;
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
            stamp.written = data.ftLastWriteTime;
            stamp.sizeLow = data.nFileSizeLow;
        }
        return stamp;
    }
    std::string ConfigPath() const { return baseDir_ + "\\" + CONFIG_FILE_NAME; }

    void Load() {
        std::string path = ConfigPath();
        stamp_ = FileStamp(path);
        config_ = MachineConfig();
        error_.clear();
        // No file: a well-behaved machine with the default settings.
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES &&
            !LoadMachineConfig(path, Utf8ToCp936, &config_, &error_)) {
            std::fprintf(stderr, "BridgeMini stand-in: %s\n", error_.c_str());
            OutputDebugStringA(error_.c_str());
        }
        if (trace_.is_open()) trace_.close();
        if (!config_.traceOut.empty())
            trace_.open(ResolveConfigPath(baseDir_, config_.traceOut), std::ios::trunc);
        device_ = std::make_unique<BridgeDevice>(config_, clock_);
        device_->SetReportSink([this](const UpdateReport& report) {
            std::string why;
            if (!WriteUpdateFiles(report, config_, baseDir_, Cp936ToUtf8, &why))
                std::fprintf(stderr, "BridgeMini stand-in: %s\n", why.c_str());
        });
        device_->SetTraceSink([this](const std::string& line) {
            if (trace_.is_open()) trace_ << line << '\n' << std::flush;
        });
    }

    static DWORD WINAPI WatchOpenUpdate(LPVOID standIn);
    void StartWatch();
    void EndWatch();

    MachineConfig config_;
    Stamp stamp_;
    std::string baseDir_;
    std::string error_;
    SteadyClock clock_;
    std::ofstream trace_;
    std::unique_ptr<BridgeDevice> device_;
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
    HMODULE watchHold_ = nullptr;
    bool watchEnded_ = false;  // the watch saw the update end, under the lock
};

// One caller at a time: the program may call from its window thread and
// from a hot-key thread.
std::mutex g_lock;

StandIn& Instance() {
    static StandIn standIn;
    return standIn;
}

// The library runs only inside the program's calls, and a program that
// gave up midway calls nothing more, so an update it left open would never
// reach its silence limit and its summary would never be written. While an
// update is open a thread of the library's own lets the time pass. It holds
// a reference to the library, so that a FreeLibrary meanwhile leaves its
// code in place, and lets go of it as it ends. It never waits for the lock
// (a call under way lets the time pass itself), so that a call may wait for
// it to end.
DWORD WINAPI StandIn::WatchOpenUpdate(LPVOID standIn) {
    StandIn& s = *static_cast<StandIn*>(standIn);
    HMODULE hold = s.watchHold_;
    while (WaitForSingleObject(s.stop_, WATCH_INTERVAL_MS) == WAIT_TIMEOUT) {
        std::unique_lock<std::mutex> calls(g_lock, std::try_to_lock);
        if (!calls.owns_lock()) continue;
        s.device_->Sync();
        if (!s.device_->loader().UpdateOpen()) {
            s.watchEnded_ = true;
            break;
        }
    }
    FreeLibraryAndExitThread(hold, 0);
}

void StandIn::StartWatch() {
    if (!stop_ || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                      reinterpret_cast<LPCSTR>(&WatchOpenUpdate), &watchHold_))
        return;
    thread_ = CreateThread(nullptr, 0, WatchOpenUpdate, this, 0, nullptr);
    if (!thread_) FreeLibrary(watchHold_);
}

void StandIn::EndWatch() {
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    ResetEvent(stop_);
    watchEnded_ = false;
}

template <typename Call>
int32_t Run(Call call, bool connecting = false) {
    std::lock_guard<std::mutex> hold(g_lock);
    StandIn& s = Instance();
    if (connecting) s.ReloadIfChanged();
    if (!s.usable()) return static_cast<int32_t>(BRIDGE_BAD_CONFIGURATION);
    int32_t status = static_cast<int32_t>(call(s.device()));
    s.Watch();
    return status;
}

}  // namespace

extern "C" {

int32_t __stdcall MA101_ConnectBridge(int32_t* config, int32_t deviceNumber) {
    return Run([&](BridgeDevice& d) { return d.Connect(config, deviceNumber); }, true);
}

int32_t __stdcall MA101_DisconnectBridge(int32_t* config) {
    return Run([&](BridgeDevice& d) { return d.Disconnect(config); });
}

int32_t __stdcall MA101_SetMode(int32_t* config, uint8_t* mode, int32_t length) {
    return Run([&](BridgeDevice& d) { return d.SetMode(config, mode, length); });
}

int32_t __stdcall MA101_WriteData(int32_t* config, const uint8_t* data, int32_t length,
                                  int32_t* written) {
    return Run([&](BridgeDevice& d) { return d.Write(config, data, length, written); });
}

int32_t __stdcall MA101_ReadData(int32_t* config, uint8_t* buffer, int32_t length, int32_t* count) {
    return Run([&](BridgeDevice& d) { return d.Read(config, buffer, length, count); });
}

int32_t __stdcall MA101_ClearDevBuffer(int32_t* config) {
    return Run([&](BridgeDevice& d) { return d.Clear(config); });
}

}  // extern "C"

#include "app/records.h"

#include <windows.h>

#include <chrono>

#include "app/main_window.h"
#include "base/resource_ids.h"
#include "base/system_win.h"
#include "base/time_text.h"
#include "link/link_texts.h"
#include "package/sha256.h"

namespace mub {
namespace {

// The window's texts are code page 936 already, its own as well as the
// system's.
std::string AsItIs(const std::string& text) { return text; }

std::string ComputerName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

// Closes the handle however the append ends.
struct OwnedFile {
    HANDLE handle;
    ~OwnedFile() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

bool WriteAll(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

}  // namespace

bool AppendRecordRow(const std::string& path, const std::string& row, std::string* problem) {
    OwnedFile f{CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.handle == INVALID_HANDLE_VALUE) {
        *problem = SystemErrorText(path, GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.handle, &size)) {
        *problem = SystemErrorText(path, GetLastError());
        return false;
    }
    // The first bytes, for the header, and the last, for a row cut short.
    std::string head(RecordHeadSize(), '\0');
    DWORD got = 0;
    if (size.QuadPart > 0)
        ReadFile(f.handle, &head[0], static_cast<DWORD>(head.size()), &got, nullptr);
    head.resize(got);
    char last = '\n';
    LARGE_INTEGER lastAt{};
    lastAt.QuadPart = size.QuadPart - 1;
    if (size.QuadPart > 0 && SetFilePointerEx(f.handle, lastAt, nullptr, FILE_BEGIN))
        ReadFile(f.handle, &last, 1, &got, nullptr);
    std::string text;
    if (!RecordFileLead(static_cast<uint64_t>(size.QuadPart), head, last, &text)) {
        *problem = path + " has other columns than this version writes";
        return false;
    }
    text += row + "\r\n";
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(f.handle, zero, nullptr, FILE_END) || !WriteAll(f.handle, text) ||
        !FlushFileBuffers(f.handle)) {
        *problem = SystemErrorText(path, GetLastError());
        return false;
    }
    return true;
}

WindowRecords::WindowRecords(WinShell& shell, Program& program)
    : shell_(shell), program_(program), path_(ProgramFile(RECORDS_FILE_NAME)), runId_(NewRunId()) {}

void WindowRecords::onEnded(const RunOutcome& outcome) {
    runOpen_ = false;
    const FirmwarePackage& package = program_.package;
    // A run that the close ended said nothing of its stop: its row says
    // what the stop's text would have.
    const RunTexts said{shell_.lastSaid(),
                        closing_ ? std::string(kMsgUpgradeStopped) : shell_.lastReplacement(),
                        completion_};
    MachineRecord r = RecordOf(outcome, said, package.softwareVersion, package.image.size(), true,
                               false);
    completion_.clear();
    r.port = program_.linkMode == LinkMode::USB ? "USB" : program_.config.port;
    r.time = IsoLocalTime(std::chrono::system_clock::now(), false);
    RunContext context;
    context.packageFile = package.filePath;
    context.packageModel = package.model;
    context.packageHardwareVersion = package.hardwareVersion;
    context.packageSoftwareVersion = package.softwareVersion;
    context.imageSha256 = Sha256Hex(package.image);
    context.station = ComputerName();
    context.run = runId_;
    std::string problem;
    if (AppendRecordRow(path_, CsvRow(r, context, CsvTexts{AsItIs, AsItIs}), &problem) || told_ ||
        closing_)
        return;
    told_ = true;
    shell_.append(IDC_MESSAGE_LOG, std::string("\r\n升级记录无法写入：") + problem);
}

void WindowRecords::windowClosing(Link& link) {
    closing_ = true;
    // The upgrade ends here, before the program does: stopped, with what
    // the machine has acknowledged so far. Its end writes the row.
    if (!runOpen_) return;
    link.report.observer = this;
    link.report.stopped();
    link.report.end(link.run.machineInfo, link.channel.lastSystemError(), link.shell.tickCount());
}

}  // namespace mub

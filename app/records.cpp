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

// The operator's texts of the records: in the message area behind a run's
// lines when a row is first kept, and in the box of a close that cannot
// write the rows kept, with their number and then the cause.
constexpr const char* kMsgCannotRecord = "\r\n升级记录无法写入：";
constexpr const char* kBoxKeptRowsLost = "条升级记录无法写入，关闭程序后将丢失。\r\n升级记录无法写入：";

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

bool AppendRecordRows(const std::string& path, const std::vector<std::string>& rows,
                      std::string* problem) {
    // Shared for reading and writing: a reader that shares as much (a
    // viewer, the package tool's log in this file) keeps no row out.
    OwnedFile f{CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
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
    for (const std::string& row : rows) text += row + "\r\n";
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
    kept_.push_back(CsvRow(r, context, CsvTexts{AsItIs, AsItIs}));
    if (writeKept()) {
        told_ = false;
        return;
    }
    // The close tells of the rows kept itself.
    if (told_ || closing_) return;
    told_ = true;
    shell_.append(IDC_MESSAGE_LOG, kMsgCannotRecord + problem_);
}

bool WindowRecords::writeKept() {
    if (kept_.empty()) return true;
    if (!AppendRecordRows(path_, kept_, &problem_)) return false;
    kept_.clear();
    return true;
}

void WindowRecords::windowClosing(Link& link) {
    closing_ = true;
    // The upgrade ends here, before the program does: stopped, with what
    // the machine has acknowledged so far. Its end writes the rows.
    if (runOpen_) {
        link.report.observer = this;
        link.report.stopped();
        link.report.end(link.run.machineInfo, link.channel.lastSystemError(),
                        link.clock.tickCount());
    } else {
        writeKept();
    }
}

void WindowRecords::tellKeptRowsLost() {
    if (kept_.empty()) return;
    shell_.messageBox(std::to_string(kept_.size()) + kBoxKeptRowsLost + problem_,
                      shell_.caption(), MB_OK | MB_ICONWARNING);
}

}  // namespace mub

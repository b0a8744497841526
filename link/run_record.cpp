#include "link/run_record.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "link/protocol.h"

namespace mub {
namespace {

// A field that a spreadsheet would take for a formula (=, +, -, @, or a tab
// or CR before one) is written behind a ' that keeps it text: a label or a
// station name typed at a command line must not run when the log is
// opened. JSON keeps every text as it is.
std::string CsvField(const std::string& text) {
    std::string out = "\"";
    if (!text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos) out += '\'';
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// gmtime shares its buffer between threads; the package tool's runs end on
// threads of their own.
std::mutex g_clockLock;

}  // namespace

std::string RecordSeconds(uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%03u", ms / 1000, ms % 1000);
    return text;
}

const char* RunResultName(RunResult result) {
    switch (result) {
    case RunResult::OK: return "ok";
    case RunResult::UNCONFIRMED: return "unconfirmed";
    case RunResult::STOPPED: return "stopped";
    case RunResult::FAILED: break;
    }
    return "failed";
}

RunResult ResultOf(Reason reason) {
    switch (reason) {
    case Reason::OK: return RunResult::OK;
    case Reason::UNCONFIRMED:
    case Reason::LINE_RATE: return RunResult::UNCONFIRMED;
    case Reason::STOPPED: return RunResult::STOPPED;
    default: return RunResult::FAILED;
    }
}

std::string NewRunId() {
    const std::time_t t = std::time(nullptr);
    char text[32] = "";
    {
        std::lock_guard<std::mutex> hold(g_clockLock);
        if (const std::tm* u = std::gmtime(&t)) std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", u);
    }
    std::random_device random;
    char tail[16];
    std::snprintf(tail, sizeof tail, "-%08x", static_cast<unsigned>(random()));
    return text + std::string(tail);
}

MachineRecord RecordOf(const RunOutcome& o, const RunTexts& said,
                       const std::string& packageSoftwareVersion, size_t imageSize, bool upgrade,
                       bool dryRun) {
    MachineRecord r;
    r.model = o.machine.model;
    r.hardwareVersion = o.machine.hardwareVersion;
    r.softwareVersion = o.machine.softwareVersion;
    r.softwareVersionBefore = r.softwareVersion;
    r.dryRun = dryRun;
    r.reason = o.reason;
    r.result = ResultOf(o.reason);
    switch (r.result) {
    case RunResult::UNCONFIRMED:
        // The completion and the warning that follows it.
        r.message = said.completion + " " + said.lastSaid;
        break;
    case RunResult::STOPPED: r.message = said.lastReplacement; break;
    case RunResult::FAILED:
        r.systemError = o.systemError;
        r.message = said.lastSaid;
        break;
    case RunResult::OK: r.message = said.lastSaid; break;
    }
    if ((r.result == RunResult::OK || r.result == RunResult::UNCONFIRMED) && upgrade && !dryRun)
        r.softwareVersionAfter = packageSoftwareVersion;
    r.elapsedMs = o.elapsedMs;
    r.blocks = o.blocks;
    r.totalBlocks = upgrade ? (imageSize + BLOCK_SIZE - 1) / BLOCK_SIZE : 0;
    r.resends = o.resends;
    return r;
}

// The columns of the first version of the log first, in their places, so
// that a reader of those keeps working; the later ones after them.
std::string CsvHeader() {
    return "time,port,model,hardwareVersion,softwareVersion,result,message,elapsedSeconds,blocks,"
           "totalBlocks,resends,label,reason,softwareVersionBefore,softwareVersionAfter,"
           "systemError,packageFile,packageModel,packageHardwareVersion,packageSoftwareVersion,"
           "imageSha256,station,run,dryRun";
}

std::string CsvRow(const MachineRecord& r, const RunContext& c, const CsvTexts& t) {
    auto System = [&t](const std::string& s) { return CsvField(t.system(s)); };
    auto Own = [&t](const std::string& s) { return CsvField(t.own(s)); };
    return r.time + "," + Own(r.port) + "," + System(r.model) + "," +
           System(r.hardwareVersion) + "," + System(r.softwareVersion) + "," +
           RunResultName(r.result) + "," + System(r.message) + "," + RecordSeconds(r.elapsedMs) +
           "," + std::to_string(r.blocks) + "," + std::to_string(r.totalBlocks) + "," +
           std::to_string(r.resends) + "," + Own(r.label) + "," + ReasonName(r.reason) + "," +
           System(r.softwareVersionBefore) + "," + System(r.softwareVersionAfter) + "," +
           System(r.systemError) + "," + Own(c.packageFile) + "," +
           System(c.packageModel) + "," + System(c.packageHardwareVersion) + "," +
           System(c.packageSoftwareVersion) + "," + c.imageSha256 + "," + Own(c.station) +
           "," + Own(c.run) + "," + (r.dryRun ? "true" : "false");
}

size_t RecordHeadSize() { return CsvHeader().size() + 2; }

bool RecordFileLead(uint64_t size, const std::string& head, char last, std::string* lead) {
    const std::string header = CsvHeader();
    lead->clear();
    if (size == 0) {
        *lead = header + "\r\n";
        return true;
    }
    // The header is the whole first line, whichever line end it has.
    if (head.compare(0, header.size(), header) != 0 ||
        (head.size() > header.size() && head[header.size()] != '\r' &&
         head[header.size()] != '\n'))
        return false;
    if (last != '\n') *lead = "\r\n";
    return true;
}

}  // namespace mub

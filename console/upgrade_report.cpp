#include "console/upgrade_report.h"

#include <ctime>
#include <random>

#include "base/text.h"
#include "base/text_codec.h"
#include "console/platform.h"
#include "console/tool_text.h"

namespace mub::tool {
namespace {

std::string Seconds(uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%03u", ms / 1000, ms % 1000);
    return text;
}

std::string CsvField(const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// A system text (code page 936) and a command-line text (UTF-8) in JSON.
std::string JsonSystem(const std::string& cp936) { return JsonString(Cp936ToUtf8ForDisplay(cp936)); }

// A CSV field of each kind, as the console shows it.
std::string CsvSystem(const std::string& cp936) { return CsvField(ConsoleText(cp936)); }
std::string CsvOwn(const std::string& utf8) { return CsvField(ConsoleTextOfUtf8(utf8)); }

// localtime and gmtime share their buffers between threads; the runs end on
// threads of their own.
std::mutex g_clockLock;

const char* const kReasonNames[REASON_COUNT] = {
    "ok",           "unconfirmed", "refused_model", "refused_hardware", "declined_same",
    "declined_older", "not_found", "link_lost",     "timeout",          "checksum",
    "too_large",    "stopped",     "port_error"};

}  // namespace

const char* RunResultName(RunResult result) {
    switch (result) {
    case RunResult::OK: return "ok";
    case RunResult::UNCONFIRMED: return "unconfirmed";
    case RunResult::STOPPED: return "stopped";
    case RunResult::FAILED: break;
    }
    return "failed";
}

const char* ReasonName(Reason reason) { return kReasonNames[static_cast<int>(reason)]; }

std::string IsoTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{}, utc{};
    {
        // The two may share one buffer: each is copied before the other call.
        std::lock_guard<std::mutex> hold(g_clockLock);
        const std::tm* l = std::localtime(&t);
        if (!l) return std::string();
        local = *l;
        const std::tm* u = std::gmtime(&t);
        if (!u) return std::string();
        utc = *u;
    }
    // The offset from the two broken-down times: strftime's %z is not an
    // offset on every C library this builds on.
    int days = local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1)
                                            : local.tm_yday - utc.tm_yday;
    int minutes = days * 1440 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const int m = minutes < 0 ? -minutes : minutes;
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", minutes < 0 ? '-' : '+', m / 60, m % 60);
    return std::string(text) + offset;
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

std::string SummaryLine(const MachineRecord& r) {
    std::string line = ConsoleTextOfUtf8(r.port);
    if (!r.label.empty()) line += " [" + ConsoleTextOfUtf8(r.label) + "]";
    line += std::string(": ") + RunResultName(r.result);
    if (r.dryRun) line += " (dry run)";
    if (!r.model.empty() || !r.hardwareVersion.empty() || !r.softwareVersion.empty())
        line += ", " + ConsoleText(r.model) + " " + ConsoleText(r.hardwareVersion) + " " +
                ConsoleText(r.softwareVersion);
    line += ", " + Seconds(r.elapsedMs) + " s, " + std::to_string(r.blocks) + "/" +
            std::to_string(r.totalBlocks) + " blocks, " + std::to_string(r.resends) + " resends";
    // The window's texts speak of USB over a tty too; the port's own cause
    // says what went wrong there.
    if (!r.systemError.empty())
        line += std::string(", ") + ReasonName(r.reason) + " (" + ConsoleText(r.systemError) + ")";
    if (!r.message.empty()) line += ": " + ConsoleText(r.message);
    return line;
}

std::string JsonLine(const MachineRecord& r, const RunContext& c) {
    return "{\"port\":" + JsonString(r.port) + ",\"label\":" + JsonString(r.label) +
           ",\"model\":" + JsonSystem(r.model) +
           ",\"hardwareVersion\":" + JsonSystem(r.hardwareVersion) +
           ",\"softwareVersion\":" + JsonSystem(r.softwareVersion) +
           ",\"softwareVersionBefore\":" + JsonSystem(r.softwareVersionBefore) +
           ",\"softwareVersionAfter\":" + JsonSystem(r.softwareVersionAfter) +
           ",\"result\":\"" + RunResultName(r.result) + "\",\"reason\":\"" +
           ReasonName(r.reason) + "\",\"message\":" + JsonSystem(r.message) +
           ",\"systemError\":" + JsonSystem(r.systemError) +
           ",\"elapsedMs\":" + std::to_string(r.elapsedMs) +
           ",\"blocks\":" + std::to_string(r.blocks) +
           ",\"totalBlocks\":" + std::to_string(r.totalBlocks) +
           ",\"resends\":" + std::to_string(r.resends) +
           ",\"packageFile\":" + JsonString(c.packageFile) +
           ",\"packageModel\":" + JsonSystem(c.packageModel) +
           ",\"packageHardwareVersion\":" + JsonSystem(c.packageHardwareVersion) +
           ",\"packageSoftwareVersion\":" + JsonSystem(c.packageSoftwareVersion) +
           ",\"imageSha256\":" + JsonString(c.imageSha256) + ",\"time\":" + JsonString(r.time) +
           ",\"station\":" + JsonString(c.station) + ",\"run\":" + JsonString(c.run) +
           (r.dryRun ? ",\"dryRun\":true}" : "}");
}

// The columns of the first version of the log first, in their places, so
// that a reader of those keeps working; the later ones after them.
std::string CsvHeader() {
    return "time,port,model,hardwareVersion,softwareVersion,result,message,elapsedSeconds,blocks,"
           "totalBlocks,resends,label,reason,softwareVersionBefore,softwareVersionAfter,"
           "systemError,packageFile,packageModel,packageHardwareVersion,packageSoftwareVersion,"
           "imageSha256,station,run,dryRun";
}

std::string CsvRow(const MachineRecord& r, const RunContext& c) {
    return r.time + "," + CsvOwn(r.port) + "," + CsvSystem(r.model) + "," +
           CsvSystem(r.hardwareVersion) + "," + CsvSystem(r.softwareVersion) + "," +
           RunResultName(r.result) + "," + CsvSystem(r.message) + "," + Seconds(r.elapsedMs) +
           "," + std::to_string(r.blocks) + "," + std::to_string(r.totalBlocks) + "," +
           std::to_string(r.resends) + "," + CsvOwn(r.label) + "," + ReasonName(r.reason) + "," +
           CsvSystem(r.softwareVersionBefore) + "," + CsvSystem(r.softwareVersionAfter) + "," +
           CsvSystem(r.systemError) + "," + CsvOwn(c.packageFile) + "," +
           CsvSystem(c.packageModel) + "," + CsvSystem(c.packageHardwareVersion) + "," +
           CsvSystem(c.packageSoftwareVersion) + "," + c.imageSha256 + "," + CsvOwn(c.station) +
           "," + CsvOwn(c.run) + "," + (r.dryRun ? "true" : "false");
}

void RunTotals::add(const MachineRecord& r) {
    std::lock_guard<std::mutex> hold(lock_);
    ++results_[static_cast<int>(r.result)];
    ++reasons_[static_cast<int>(r.reason)];
}

std::string RunTotals::line() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text = "totals: ";
    for (RunResult result :
         {RunResult::OK, RunResult::UNCONFIRMED, RunResult::FAILED, RunResult::STOPPED})
        text += std::to_string(results_[static_cast<int>(result)]) + " " + RunResultName(result) +
                (result == RunResult::STOPPED ? "" : ", ");
    std::string reasons;
    for (int i = 0; i < REASON_COUNT; ++i)
        if (reasons_[i] > 0)
            reasons += (reasons.empty() ? "" : ", ") + std::string(kReasonNames[i]) + " " +
                       std::to_string(reasons_[i]);
    return reasons.empty() ? text : text + " (" + reasons + ")";
}

std::string RunTotals::json() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text = "{\"totals\":{";
    for (RunResult result :
         {RunResult::OK, RunResult::UNCONFIRMED, RunResult::FAILED, RunResult::STOPPED})
        text += std::string("\"") + RunResultName(result) + "\":" +
                std::to_string(results_[static_cast<int>(result)]) + ",";
    text += "\"reasons\":{";
    bool first = true;
    for (int i = 0; i < REASON_COUNT; ++i) {
        if (reasons_[i] == 0) continue;
        text += std::string(first ? "" : ",") + "\"" + kReasonNames[i] + "\":" +
                std::to_string(reasons_[i]);
        first = false;
    }
    return text + "}}}";
}

RecordSink::RecordSink(RunContext context, bool json) : context_(std::move(context)), json_(json) {}

RecordSink::~RecordSink() {
    if (log_) std::fclose(log_);
}

bool RecordSink::openLog(const std::string& path, std::string* problem) {
    std::lock_guard<std::mutex> hold(lock_);
    // Appended to, and read first for the header it has.
    FILE* f = OpenFile(path, "a+b");
    if (!f) {
        *problem = "cannot open the log " + path + ": " + ErrnoText();
        return false;
    }
    char first[1024] = "";
    std::fseek(f, 0, SEEK_SET);
    const bool empty = !std::fgets(first, sizeof first, f);
    std::string header = first;
    while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.pop_back();
    std::fseek(f, 0, SEEK_END);
    if (!empty && header != CsvHeader()) {
        std::fclose(f);
        *problem = "the log " + path + " has other columns than this version writes: name a new file";
        return false;
    }
    const std::string text = CsvHeader() + "\r\n";
    if (empty && (std::fwrite(text.data(), 1, text.size(), f) != text.size() || !SyncFile(f))) {
        std::fclose(f);
        *problem = "cannot write the log " + path + ": " + ErrnoText();
        return false;
    }
    log_ = f;
    logPath_ = path;
    return true;
}

bool RecordSink::write(const MachineRecord& r) {
    std::lock_guard<std::mutex> hold(lock_);
    totals_.add(r);
    // The row is on the disk before the line is out, so that whoever reads
    // the line finds the row.
    bool logged = true;
    if (log_) {
        const std::string row = CsvRow(r, context_) + "\r\n";
        logged = std::fwrite(row.data(), 1, row.size(), log_) == row.size() && SyncFile(log_);
        if (!logged)
            Print(stderr, "mubtool: cannot write the record of " + r.port + " to the log " +
                              logPath_ + ": " + ErrnoText() + "\n");
    }
    Print(stdout, (json_ ? JsonLine(r, context_) : SummaryLine(r)) + "\n");
    // A pipe or a terminal has nothing to sync; the flush hands it over.
    SyncFile(stdout);
    return logged;
}

void RecordSink::writeTotals() {
    std::lock_guard<std::mutex> hold(lock_);
    Print(stderr, totals_.line() + "\n");
    std::fflush(stderr);
    if (!json_) return;
    Print(stdout, totals_.json() + "\n");
    SyncFile(stdout);
}

ProgressBoard::ProgressBoard(FILE* stream, bool terminal, std::vector<std::string> labels)
    : stream_(stream),
      terminal_(terminal),
      labels_(std::move(labels)),
      said_(labels_.size()),
      percent_(labels_.size(), -1),
      shown_(labels_.size()) {}

std::string ProgressBoard::lineOf(size_t run) const {
    std::string line = labels_[run] + ": ";
    // A plain line gives the tenth the transfer has reached, not each step.
    int percent = percent_[run];
    if (percent >= 0 && !terminal_) percent = percent / 10 * 10;
    if (percent >= 0) line += std::to_string(percent) + "% ";
    return line + ConsoleText(said_[run]);
}

void ProgressBoard::draw(size_t run) {
    std::string line = lineOf(run);
    if (line == shown_[run]) return;
    shown_[run] = line;
    if (!terminal_) {
        std::fputs((line + "\n").c_str(), stream_);
        std::fflush(stream_);
        return;
    }
    std::string out;
    if (!drawn_) {
        // The board's lines, once; from then on each is rewritten where it is.
        for (size_t i = 0; i < labels_.size(); ++i) out += lineOf(i) + "\n";
        drawn_ = true;
    }
    size_t up = labels_.size() - run;
    out += "\x1b[" + std::to_string(up) + "A\r\x1b[2K" + line + "\r\x1b[" + std::to_string(up) + "B";
    std::fwrite(out.data(), 1, out.size(), stream_);
    std::fflush(stream_);
}

void ProgressBoard::report(size_t run, const std::string& said, int percent) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_ || run >= labels_.size()) return;
    said_[run] = said;
    percent_[run] = percent;
    draw(run);
}

void ProgressBoard::close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
}

}  // namespace mub::tool

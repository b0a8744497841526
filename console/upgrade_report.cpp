/*
 * Turns finished machine records into text and stores them. The free functions format one record
 * as a summary line, a JSON object or a CSV row, converting code page 936 and UTF-8 texts as each
 * output needs. RecordSink::write counts a record in RunTotals, puts its row in the log if one is
 * open, then prints its line, all under the sink's lock. openLog has to succeed before the first
 * write for rows to be kept, and writeTotals belongs after the last one.
 */
#include "console/upgrade_report.h"

#include <ctime>
#include <random>

#include "base/text.h"
#include "base/text_codec.h"
#include "console/platform.h"
#include "console/tool_text.h"

namespace mub::tool {
namespace {

// A system text (code page 936) and a command-line text (UTF-8) in JSON.
std::string JsonSystem(const std::string& cp936) { return JsonString(Cp936ToUtf8ForDisplay(cp936)); }

}  // namespace

std::string SummaryLine(const MachineRecord& r) {
    std::string line = ConsoleTextOfUtf8(r.port);
    if (!r.label.empty()) line += " [" + ConsoleTextOfUtf8(r.label) + "]";
    line += std::string(": ") + RunResultName(r.result);
    if (r.dryRun) line += " (dry run)";
    // One known text is enough to print all three, so an identity read only in part leaves blanks
    // where the others would stand.
    if (!r.model.empty() || !r.hardwareVersion.empty() || !r.softwareVersion.empty())
        line += ", " + ConsoleText(r.model) + " " + ConsoleText(r.hardwareVersion) + " " +
                ConsoleText(r.softwareVersion);
    line += ", " + RecordSeconds(r.elapsedMs) + " s, " + std::to_string(r.blocks) + "/" +
            std::to_string(r.totalBlocks) + " blocks, " + std::to_string(r.resends) + " resends";
    // The window's texts speak of USB over a tty too; the port's own cause
    // says what went wrong there.
    if (!r.systemError.empty())
        line += std::string(", ") + ReasonName(r.reason) + " (" + ConsoleText(r.systemError) + ")";
    // Where the window's text does not say what to do, the tool's own word.
    const std::string advice = ReasonAdvice(r.reason);
    if (!advice.empty()) line += std::string(", ") + ReasonName(r.reason) + " (" + advice + ")";
    if (!r.message.empty()) line += ": " + ConsoleText(r.message);
    return line;
}

// The machine's and the package's own texts go through JsonSystem, the rest are UTF-8 already. The
// result and reason names are put between quotes unescaped, so they must hold no quote or
// backslash. dryRun appears only when true, and that last piece also closes the object.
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

// The row comes without a line end; RecordSink::write appends it.
std::string CsvRow(const MachineRecord& r, const RunContext& c) {
    return mub::CsvRow(r, c, CsvTexts{ConsoleText, ConsoleTextOfUtf8});
}

// The enum values are the array indexes: a result must lie in 0 to 3 and a reason below
// REASON_COUNT. A new result needs a larger array and a place in the lists of line() and json().
void RunTotals::add(const MachineRecord& r) {
    std::lock_guard<std::mutex> hold(lock_);
    ++results_[static_cast<int>(r.result)];
    ++reasons_[static_cast<int>(r.reason)];
}

std::string RunTotals::line() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text = "totals: ";
    // STOPPED has to stay last here, since it is the one that gets no comma after it.
    for (RunResult result :
         {RunResult::OK, RunResult::UNCONFIRMED, RunResult::FAILED, RunResult::STOPPED})
        text += std::to_string(results_[static_cast<int>(result)]) + " " + RunResultName(result) +
                (result == RunResult::STOPPED ? "" : ", ");
    std::string reasons;
    for (int i = 0; i < REASON_COUNT; ++i)
        if (reasons_[i] > 0)
            reasons += (reasons.empty() ? "" : ", ") + std::string(ReasonName(static_cast<Reason>(i))) + " " +
                       std::to_string(reasons_[i]);
    // Before any record is added there are no reasons, and the line ends after the stopped count
    // without brackets.
    return reasons.empty() ? text : text + " (" + reasons + ")";
}

std::string RunTotals::json() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text = "{\"totals\":{";
    for (RunResult result :
         {RunResult::OK, RunResult::UNCONFIRMED, RunResult::FAILED, RunResult::STOPPED})
        text += std::string("\"") + RunResultName(result) + "\":" +
                std::to_string(results_[static_cast<int>(result)]) + ",";
    // Each result above ends in a comma because this member always follows, as an empty object
    // when nothing was counted.
    text += "\"reasons\":{";
    bool first = true;
    for (int i = 0; i < REASON_COUNT; ++i) {
        if (reasons_[i] == 0) continue;
        text += std::string(first ? "" : ",") + "\"" + ReasonName(static_cast<Reason>(i)) + "\":" +
                std::to_string(reasons_[i]);
        first = false;
    }
    // The braces close the reasons, the totals and the outer object.
    return text + "}}}";
}

RecordSink::RecordSink(RunContext context, bool json) : context_(std::move(context)), json_(json) {}

// Takes no lock, so every writing thread must have ended by now.
RecordSink::~RecordSink() {
    if (log_) std::fclose(log_);
}

// problem must not be null; it is set only on failure. log_ and logPath_ change only on success,
// so after a failure on a new sink write still works, without a log.
bool RecordSink::openLog(const std::string& path, std::string* problem) {
    std::lock_guard<std::mutex> hold(lock_);
    // Appended to, and read first for the header it has.
    FILE* f = OpenFile(path, "a+b");
    if (!f) {
        *problem = "cannot open the log " + path + ": " + ErrnoText();
        return false;
    }
    // Records belong in a file on a disk. Reading a terminal or a pipe for
    // its header would wait for input that never comes, and a device (such
    // as /dev/full) reads as anything.
    uint64_t size = 0;
    if (!RegularFileSize(f, &size)) {
        std::fclose(f);
        *problem = "the log " + path + " is not a regular file (a terminal, a pipe or a device): " +
                   "name a file on a disk";
        return false;
    }
    // The first bytes, for the header, and the last, for a row cut short.
    std::string head(RecordHeadSize(), '\0');
    std::fseek(f, 0, SEEK_SET);
    // Cut to what was really read: a file shorter than the header gives a shorter head, a new one
    // an empty head.
    head.resize(size > 0 ? std::fread(&head[0], 1, head.size(), f) : 0);
    // An empty file counts as ending in a complete line.
    int last = '\n';
    if (size > 0 && std::fseek(f, -1, SEEK_END) == 0) last = std::fgetc(f);
    // C requires a reposition between reading and writing the same stream.
    std::fseek(f, 0, SEEK_END);
    std::string text;
    if (!RecordFileLead(size, head, static_cast<char>(last), &text)) {
        std::fclose(f);
        *problem = "the log " + path + " has other columns than this version writes: name a new file";
        return false;
    }
    // Whatever must precede the first new row is written and synced now, so a log that takes no
    // data is noticed before the first record.
    if (!text.empty() &&
        (std::fwrite(text.data(), 1, text.size(), f) != text.size() || !SyncFile(f))) {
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
    // Counted first, so a machine whose row is lost still shows in the totals. RunTotals has its
    // own lock, taken inside this one, and calls nothing that takes the sink's.
    totals_.add(r);
    // The row is on the disk before the line is out, so that whoever reads
    // the line finds the row.
    bool logged = true;
    // Without a log, logged stays true and the caller sees success.
    if (log_) {
        const std::string row = CsvRow(r, context_) + "\r\n";
        // Both the full row and its sync must succeed; a short write skips the sync.
        logged = std::fwrite(row.data(), 1, row.size(), log_) == row.size() && SyncFile(log_);
        if (!logged)
            Print(stderr, "mubtool: cannot write the record of " + r.port + " to the log " +
                              logPath_ + ": " + ErrnoText() + "\n");
    }
    const std::string line = json_ ? JsonLine(r, context_) : SummaryLine(r);
    // print_ runs with the lock held and must not call back into this sink, as the mutex is not
    // recursive.
    if (print_) {
        print_(line);
        return logged;
    }
    Print(stdout, line + "\n");
    // A pipe or a terminal has nothing to sync; the flush hands it over.
    SyncFile(stdout);
    return logged;
}

void RecordSink::writeTotals(const std::string& stamp) {
    std::lock_guard<std::mutex> hold(lock_);
    // The stamp is left out of the JSON form, where it would break the object.
    Print(stderr, errorJson_ ? totals_.json() + "\n" : stamp + totals_.line() + "\n");
    std::fflush(stderr);
    if (!json_) return;
    Print(stdout, totals_.json() + "\n");
    SyncFile(stdout);
}

}  // namespace mub::tool

#include "console/upgrade_report.h"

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

std::string SummaryLine(const MachineRecord& r) {
    std::string line = r.port + ": " + RunResultName(r.result);
    if (!r.model.empty() || !r.hardwareVersion.empty() || !r.softwareVersion.empty())
        line += ", " + ConsoleText(r.model) + " " + ConsoleText(r.hardwareVersion) + " " +
                ConsoleText(r.softwareVersion);
    line += ", " + Seconds(r.elapsedMs) + " s, " + std::to_string(r.blocks) + "/" +
            std::to_string(r.totalBlocks) + " blocks, " + std::to_string(r.resends) + " resends";
    if (!r.message.empty()) line += ": " + ConsoleText(r.message);
    return line;
}

std::string JsonLine(const MachineRecord& r) {
    return "{\"port\":" + JsonString(r.port) +
           ",\"model\":" + JsonString(Cp936ToUtf8ForDisplay(r.model)) +
           ",\"hardwareVersion\":" + JsonString(Cp936ToUtf8ForDisplay(r.hardwareVersion)) +
           ",\"softwareVersion\":" + JsonString(Cp936ToUtf8ForDisplay(r.softwareVersion)) +
           ",\"result\":\"" + RunResultName(r.result) +
           "\",\"message\":" + JsonString(Cp936ToUtf8ForDisplay(r.message)) +
           ",\"elapsedMs\":" + std::to_string(r.elapsedMs) +
           ",\"blocks\":" + std::to_string(r.blocks) +
           ",\"totalBlocks\":" + std::to_string(r.totalBlocks) +
           ",\"resends\":" + std::to_string(r.resends) + "}";
}

std::string CsvHeader() {
    return "time,port,model,hardwareVersion,softwareVersion,result,message,elapsedSeconds,blocks,"
           "totalBlocks,resends";
}

std::string CsvRow(const std::string& timeStamp, const MachineRecord& r) {
    return timeStamp + "," + CsvField(r.port) + "," + CsvField(ConsoleText(r.model)) + "," +
           CsvField(ConsoleText(r.hardwareVersion)) + "," +
           CsvField(ConsoleText(r.softwareVersion)) + "," + RunResultName(r.result) + "," +
           CsvField(ConsoleText(r.message)) + "," + Seconds(r.elapsedMs) + "," +
           std::to_string(r.blocks) + "," + std::to_string(r.totalBlocks) + "," +
           std::to_string(r.resends);
}

}  // namespace mub::tool

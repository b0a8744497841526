#include "tools/emulator/update_report.h"

#include <cstdio>
#include <fstream>

#include "base/text.h"
#include "package/sha256.h"

namespace mub::emu {
namespace {

// A byte string as UTF-8, each byte taken as the code point of its value.
std::string Latin1ToUtf8(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void AppendField(std::string* out, const char* name, long long value) {
    *out += ",\"";
    *out += name;
    *out += "\":";
    *out += std::to_string(value);
}

bool WriteFile(const std::string& path, const std::string& bytes, std::string* error) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

std::string SummaryLine(const UpdateReport& r, TextConverter toUtf8) {
    std::string line = "{\"result\":";
    line += mub::JsonString(UpdateResultName(r.result));
    AppendField(&line, "blocks", r.blocks);
    AppendField(&line, "frames", r.frames);
    AppendField(&line, "naks", r.naks);
    AppendField(&line, "timeouts", r.timeouts);
    AppendField(&line, "sequence_errors", r.sequenceErrors);
    AppendField(&line, "complement_errors", r.complementErrors);
    AppendField(&line, "checksum_errors", r.checksumErrors);
    AppendField(&line, "truncated_frames", r.truncatedFrames);
    AppendField(&line, "garbled_acks", r.garbledAcks);
    AppendField(&line, "end_answers", r.endAnswers);
    AppendField(&line, "identity_answers", r.identityAnswers);
    AppendField(&line, "identity_rejects", r.identityRejects);
    line += ",\"identity\":{";
    bool first = true;
    for (const auto& [question, payload] : r.identity) {
        if (!first) line += ',';
        first = false;
        line += mub::JsonString(std::string(1, question));
        line += ':';
        std::string text;
        if (!toUtf8 || !toUtf8(payload, &text)) text = Latin1ToUtf8(payload);
        line += mub::JsonString(text);
    }
    line += '}';
    AppendField(&line, "bytes", static_cast<long long>(r.image.size()));
    line += ",\"sha256\":";
    line += mub::JsonString(mub::Sha256Hex(r.image));
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", r.elapsedUs / 1000.0);
    line += ",\"elapsed_ms\":";
    line += elapsed;
    line += '}';
    return line;
}

bool WriteUpdateFiles(const UpdateReport& report, const MachineConfig& config,
                      const std::string& baseDir, TextConverter toUtf8, std::string* error) {
    bool ok = true;
    if (report.result == UpdateResult::COMPLETED && !config.imageOut.empty())
        ok = WriteFile(ResolveConfigPath(baseDir, config.imageOut), report.image, error);
    if (!config.summaryOut.empty())
        ok = WriteFile(ResolveConfigPath(baseDir, config.summaryOut),
                       SummaryLine(report, toUtf8) + "\n", error) && ok;
    return ok;
}

}  // namespace mub::emu

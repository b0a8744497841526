#include "tools/emulator/machine_config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/text.h"
#include "tools/emulator/machine_wire.h"

namespace mub::emu {
namespace {

bool ToInt(const std::string& value, int64_t low, int64_t high, int64_t* out) {
    if (value.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(value.c_str(), &end, 10);
    int64_t scale = 1;
    if (*end == 'k' || *end == 'K') scale = 1024, ++end;
    else if (*end == 'm' || *end == 'M') scale = 1024 * 1024, ++end;
    if (errno != 0 || *end != '\0') return false;
    v *= scale;
    if (v < low || v > high) return false;
    *out = v;
    return true;
}

template <typename T>
bool SetInt(const std::string& value, int64_t low, int64_t high, T* field) {
    int64_t v = 0;
    if (!ToInt(value, low, high, &v)) return false;
    *field = static_cast<T>(v);
    return true;
}

// 0 to 255, in decimal or in hexadecimal after "0x".
bool SetByte(const std::string& value, uint8_t* field) {
    int64_t v = 0;
    if (value.compare(0, 2, "0x") == 0 || value.compare(0, 2, "0X") == 0) {
        if (value.size() == 2 || value.size() > 4 ||
            value.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
            return false;
        v = std::strtol(value.c_str() + 2, nullptr, 16);
    } else if (!ToInt(value, 0, 255, &v)) {
        return false;
    }
    *field = static_cast<uint8_t>(v);
    return true;
}

bool SetFlag(const std::string& value, bool* field) {
    if (value == "1" || value == "yes" || value == "true") *field = true;
    else if (value == "0" || value == "no" || value == "false") *field = false;
    else return false;
    return true;
}

// "3,7,12": frame numbers from 1; empty means none.
bool SetFrames(const std::string& value, std::set<int>* field) {
    std::set<int> frames;
    size_t pos = 0;
    while (pos <= value.size() && !value.empty()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        int64_t n = 0;
        if (!ToInt(Trim(value.substr(pos, comma - pos)), 1, 1 << 30, &n)) return false;
        frames.insert(static_cast<int>(n));
        pos = comma + 1;
    }
    *field = frames;
    return true;
}

// "M:3,F" : the first three answers to M and the first to F.
bool SetCorruptAnswers(const std::string& value, std::map<char, int>* field) {
    std::map<char, int> counts;
    size_t pos = 0;
    while (pos <= value.size() && !value.empty()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        std::string item = Trim(value.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty() || (item[0] != 'M' && item[0] != 'P' && item[0] != 'F')) return false;
        int64_t n = 1;
        if (item.size() > 1 && (item[1] != ':' || !ToInt(item.substr(2), 0, 1 << 30, &n)))
            return false;
        counts[item[0]] = static_cast<int>(n);
    }
    *field = counts;
    return true;
}

// "echo" or "P:2": an event's name and which of its kind, from 1.
bool SplitEvent(const std::string& item, const std::set<std::string>& names, std::string* name,
                int64_t* n, int64_t low) {
    size_t colon = item.find(':');
    *name = item.substr(0, colon);
    *n = 1;
    if (!names.count(*name)) return false;
    return colon == std::string::npos || ToInt(item.substr(colon + 1), low, 1 << 30, n);
}

const std::set<std::string> kUnplugEvents = {"probe", "echo", "M", "P", "F", "start", "answer", "end"};
const std::set<std::string> kAnswerEvents = {"probe", "echo", "M", "P", "F"};

bool SetUnplugOn(const std::string& value, FaultPlan* f) {
    if (value.empty()) {
        f->unplugOn.clear();
        return true;
    }
    int64_t n = 1;
    if (!SplitEvent(Trim(value), kUnplugEvents, &f->unplugOn, &n, 1)) return false;
    f->unplugOnCount = static_cast<int>(n);
    return true;
}

// "echo:10,M:3,P": the first ten echoes, three answers to M, one to P.
bool SetSilentAnswers(const std::string& value, std::map<std::string, int>* field) {
    std::map<std::string, int> counts;
    size_t pos = 0;
    while (pos <= value.size() && !value.empty()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        std::string name;
        int64_t n = 1;
        if (!SplitEvent(Trim(value.substr(pos, comma - pos)), kAnswerEvents, &name, &n, 0))
            return false;
        counts[name] = static_cast<int>(n);
        pos = comma + 1;
    }
    *field = counts;
    return true;
}

// "hardwareVersion" and "hardware_version" name the same setting.
std::string KeyName(const std::string& key) {
    std::string name;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            if (!name.empty()) name += '_';
            name += static_cast<char>(c - 'A' + 'a');
        } else {
            name += c;
        }
    }
    return name;
}

bool IsTextKey(const std::string& key) {
    return key == "tag" || key == "model" || key == "hardware_version" ||
           key == "software_version";
}

}  // namespace

bool ApplyMachineSetting(const std::string& keyAsWritten, const std::string& value, MachineConfig* c,
                         std::string* error) {
    const std::string key = KeyName(keyAsWritten);
    FaultPlan& f = c->faults;
    bool ok = true;
    if (key == "tag") {
        ok = value.size() == 4;
        if (ok) c->tag = value;
    } else if (key == "model" || key == "hardware_version" || key == "software_version") {
        ok = value.size() <= MAX_FRAME_PAYLOAD;
        std::string& field = key == "model" ? c->model
                             : key == "hardware_version" ? c->hardwareVersion
                                                         : c->softwareVersion;
        if (ok) field = value;
    } else if (key == "flash_capacity") {
        ok = SetInt(value, 0, 0xFFFFFFFFll, &c->flashCapacity);
    } else if (key == "questions") {
        ok = value.find_first_not_of("MPF") == std::string::npos;
        if (ok) c->questions = value;
    } else if (key == "baud") {
        ok = SetInt(value, 0, 10000000, &c->baud);
    } else if (key == "answer_timeout_ms") {
        ok = SetInt(value, 1, 600000, &c->answerTimeoutMs);
    } else if (key == "answer_retries") {
        ok = SetInt(value, 0, 1000, &c->answerRetries);
    } else if (key == "frame_gap_ms") {
        ok = SetInt(value, 1, 600000, &c->frameGapMs);
    } else if (key == "abandon_after_ms") {
        ok = SetInt(value, 0, 3600000, &c->abandonAfterMs);
    } else if (key == "nak_at") {
        ok = SetFrames(value, &f.nakAt);
    } else if (key == "nak_every") {
        ok = SetInt(value, 0, 1 << 30, &f.nakEvery);
    } else if (key == "silent_at") {
        ok = SetFrames(value, &f.silentAt);
    } else if (key == "stray_at") {
        ok = SetFrames(value, &f.strayAt);
    } else if (key == "stray_instead_at") {
        ok = SetFrames(value, &f.strayInsteadAt);
    } else if (key == "double_ack_at") {
        ok = SetFrames(value, &f.doubleAckAt);
    } else if (key == "double_ack_gap_us") {
        ok = SetInt(value, 0, 0xFFFFFFFFll, &f.doubleAckGapUs);
    } else if (key == "stray_after_at") {
        ok = SetFrames(value, &f.strayAfterAt);
    } else if (key == "stray_after_gap_us") {
        ok = SetInt(value, 0, 0xFFFFFFFFll, &f.strayAfterGapUs);
    } else if (key == "stray_during_at") {
        ok = SetFrames(value, &f.strayDuringAt);
    } else if (key == "stray_offset_at") {
        ok = SetFrames(value, &f.strayOffsetAt);
    } else if (key == "stray_offset_us") {
        ok = SetInt(value, 0, 0xFFFFFFFFll, &f.strayOffsetUs);
    } else if (key == "stray_offset_instead") {
        ok = SetFlag(value, &f.strayOffsetInstead);
    } else if (key == "answer_delay_us") {
        ok = SetInt(value, 0, 0xFFFFFFFFll, &f.answerDelayUs);
    } else if (key == "stray_byte") {
        ok = SetByte(value, &f.strayByte);
    } else if (key == "garble_ack_at") {
        ok = SetFrames(value, &f.garbleAckAt);
    } else if (key == "garbled_ack") {
        ok = SetByte(value, &f.garbledAck);
    } else if (key == "end_answer") {
        uint8_t byte = 0;
        ok = SetByte(value, &byte);
        if (ok) f.endAnswer = byte;
    } else if (key == "end_answer_count") {
        ok = SetInt(value, 1, 1000, &f.endAnswerCount);
    } else if (key == "end_answer_gap_us") {
        ok = SetInt(value, 0, 0xFFFFFFFFll, &f.endAnswerGapUs);
    } else if (key == "noise_every_us") {
        ok = SetInt(value, 0, 0xFFFFFFFFll, &f.noiseEveryUs);
    } else if (key == "noise_from_start") {
        ok = SetFlag(value, &f.noiseFromStart);
    } else if (key == "withhold_block_request") {
        ok = SetFlag(value, &f.withholdBlockRequest);
    } else if (key == "repeat_questions_every_ms") {
        ok = SetInt(value, 0, 3600000, &f.repeatQuestionsEveryMs);
    } else if (key == "corrupt_answers") {
        ok = SetCorruptAnswers(value, &f.corruptAnswers);
    } else if (key == "corrupt_kind") {
        if (value == "checksum") f.corruptKind = CorruptKind::CHECKSUM;
        else if (value == "length") f.corruptKind = CorruptKind::LENGTH;
        else if (value == "short") f.corruptKind = CorruptKind::SHORT;
        else ok = false;
    } else if (key == "wrong_probe_answers") {
        ok = SetInt(value, 0, 1 << 30, &f.wrongProbeAnswers);
    } else if (key == "wrong_echo_answers") {
        ok = SetInt(value, 0, 1 << 30, &f.wrongEchoAnswers);
    } else if (key == "short_echo_answers") {
        ok = SetInt(value, 0, 1 << 30, &f.shortEchoAnswers);
    } else if (key == "can_at") {
        ok = SetInt(value, 0, 1 << 30, &f.canAt);
    } else if (key == "eot_at") {
        ok = SetInt(value, 0, 1 << 30, &f.eotAt);
    } else if (key == "fall_silent_at") {
        ok = SetInt(value, 0, 1 << 30, &f.fallSilentAt);
    } else if (key == "unplug_at") {
        ok = SetInt(value, 0, 1 << 30, &f.unplugAt);
    } else if (key == "unplug_on") {
        ok = SetUnplugOn(value, &f);
    } else if (key == "silent_answers") {
        ok = SetSilentAnswers(value, &f.silentAnswers);
    } else if (key == "silent") {
        ok = SetFlag(value, &f.silent);
    } else if (key == "unplugged") {
        ok = SetFlag(value, &f.unplugged);
    } else if (key == "replug_after_ms") {
        ok = SetInt(value, -1, 1ll << 40, &f.replugAfterMs);
    } else if (key == "device_in_use") {
        ok = SetInt(value, 0, 1 << 30, &f.deviceInUse);
    } else if (key == "image_out") {
        c->imageOut = value;
    } else if (key == "summary_out") {
        c->summaryOut = value;
    } else if (key == "tty") {
        c->tty = value;
    } else if (key == "trace_out") {
        c->traceOut = value;
    } else if (key == "vendor_id") {
        ok = SetInt(value, -0x80000000ll, 0x7FFFFFFF, &c->vendorId);
    } else if (key == "product_id") {
        ok = SetInt(value, -0x80000000ll, 0x7FFFFFFF, &c->productId);
    } else if (key == "device_number") {
        ok = SetInt(value, -0x80000000ll, 0x7FFFFFFF, &c->deviceNumber);
    } else {
        *error = "unknown setting '" + keyAsWritten + "'";
        return false;
    }
    if (!ok) *error = "bad value for '" + keyAsWritten + "': '" + value + "'";
    return ok;
}

bool ApplyMachineOption(const std::string& key, const std::string& utf8Value, TextConverter toCp936,
                        MachineConfig* config, std::string* error) {
    std::string value = utf8Value;
    if (toCp936 && IsTextKey(KeyName(key)) && !toCp936(utf8Value, &value)) {
        *error = "'" + key + "' is not convertible to code page 936";
        return false;
    }
    return ApplyMachineSetting(key, value, config, error);
}

bool ParseMachineConfig(const std::string& text, TextConverter toCp936, MachineConfig* config,
                        std::string* error) {
    std::string body = text;
    if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
    struct Line {
        int number;
        std::string key, value;
    };
    std::vector<Line> lines;
    bool utf8 = true;
    int number = 0;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(pos, end - pos);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        line = Trim(line);
        pos = end + 1;
        ++number;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = "line " + std::to_string(number) + ": no '='";
            return false;
        }
        Line l{number, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
        if (l.key == "encoding") {
            if (l.value != "utf-8" && l.value != "cp936") {
                *error = "line " + std::to_string(number) + ": encoding is utf-8 or cp936";
                return false;
            }
            utf8 = l.value == "utf-8";
            continue;
        }
        lines.push_back(l);
    }
    for (Line& l : lines) {
        std::string why;
        if (!ApplyMachineOption(l.key, l.value, utf8 ? toCp936 : nullptr, config, &why)) {
            *error = "line " + std::to_string(l.number) + ": " + why;
            return false;
        }
    }
    return true;
}

bool LoadMachineConfig(const std::string& path, TextConverter toCp936, MachineConfig* config,
                       std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!ParseMachineConfig(text, toCp936, config, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

std::string ResolveConfigPath(const std::string& baseDir, const std::string& path) {
    bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\' ||
                                      (path.size() > 1 && path[1] == ':'));
    if (absolute || baseDir.empty() || path.empty()) return path;
    return baseDir + "/" + path;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace mub::emu

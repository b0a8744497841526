#include "tools/uidriver/protocol.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace uidriver {

std::string EscapeField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string UnescapeField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c != '\\' || i + 1 == field.size()) {
            out += c;
            continue;
        }
        char next = field[i + 1];
        switch (next) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: out += c; out += next;
        }
        ++i;
    }
    return out;
}

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    if (line.empty()) return fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(UnescapeField(line.substr(start, tab - start)));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

std::string ResultLine(bool ok, const std::vector<std::string>& fields) {
    std::string line = ok ? "ok" : "err";
    for (const std::string& f : fields) {
        line += '\t';
        line += EscapeField(f);
    }
    return line;
}

bool ParseNumber(const std::string& text, long long* value) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t first = hex ? 2 : (!text.empty() && text[0] == '-' ? 1 : 0);
    if (first == text.size()) return false;
    for (size_t i = first; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return false;
    }
    errno = 0;
    long long v = std::strtoll(text.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10);
    if (errno != 0) return false;
    *value = v;
    return true;
}

}  // namespace uidriver

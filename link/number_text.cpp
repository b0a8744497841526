#include "link/number_text.h"

#include <cstdio>

namespace mub {
namespace {

// The number at the start of a text: optional spaces, an optional sign,
// digits with at most one decimal point; 0 without a digit.
double LeadingNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The digits as one whole number and a count of decimals, divided once
    // at the end, so that "2.05" is the double nearest to 2.05.
    double whole = 0, divisor = 1;
    bool digits = false, point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
            whole = whole * 10 + (c - '0');
            if (point) divisor *= 10;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!digits) return 0;
    double value = whole / divisor;
    return negative ? -value : value;
}

// Full-width forms of code page 936 as their ASCII halves: the row 0xA3
// holds "！" to "～" in ASCII order, and 0xA1 0xA1 is the full-width space.
std::string HalfWidth(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x81 && c <= 0xFE && i + 1 < text.size()) {
            unsigned char t = static_cast<unsigned char>(text[i + 1]);
            if (c == 0xA3 && t >= 0xA1 && t <= 0xFE) {
                out += static_cast<char>(t - 0x80);
            } else if (c == 0xA1 && t == 0xA1) {
                out += ' ';
            } else {
                out += text.substr(i, 2);
            }
            ++i;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::string FixedText(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    std::string text = buffer;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

double VersionNumber(const std::string& version) { return LeadingNumber(HalfWidth(version)); }

std::string SecondsText(uint32_t milliseconds) { return FixedText(milliseconds / 1000.0); }

std::string NextCountText(const std::string& count) { return FixedText(LeadingNumber(count) + 1); }

}  // namespace mub

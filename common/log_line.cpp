#include "common/log_line.hpp"

#include "common/redactor.hpp"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence starting at `at` (no overlong form, no
// surrogate, nothing past U+10FFFF) and its code point; 0 when there is none.
std::size_t sequenceAt(std::string_view text, std::size_t at, char32_t& point) {
    const auto byte = [&](std::size_t k) {
        return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u;
    };
    const unsigned lead = byte(0);
    std::size_t length;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned b = byte(k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
        point = (point << 6) | (b & 0x3F);
    }
    return length;
}

// C1 controls, the line and paragraph separators (line breaks to some viewers), and the
// bidirectional controls, which reorder how the rest of a line is shown.
bool actsOnDisplay(char32_t point) {
    return point <= 0x9F || point == 0x2028 || point == 0x2029 || point == 0x061C ||
           point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

void appendCodePointEscape(std::string& out, char32_t point) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(point >> shift) & 15]);
}

}  // namespace

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            appendCodePointEscape(out, c);
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            char32_t point = 0;
            const std::size_t length = sequenceAt(text, i, point);
            if (length == 0) {
                out += "\\x";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            } else if (actsOnDisplay(point)) {
                appendCodePointEscape(out, point);
            } else {
                out.append(text.substr(i, length));
            }
            i += length == 0 ? 1 : length;
            continue;
        }
        ++i;
    }
    return out;
}

std::string formatLogLine(std::string_view text, const Redactor& redactor) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::string out;
    if (text.size() <= kLineLimit) {
        out = escapeForLog(redactor.redact(text));
    } else {
        // Not inside a character: a continuation byte goes with the character it continues.
        std::size_t headEnd = kLineHead;
        for (int k = 0; k < 3 && isContinuation(text[headEnd]); ++k) --headEnd;
        std::size_t tailStart = text.size() - kLineTail;
        for (int k = 0; k < 3 && isContinuation(text[tailStart]); ++k) ++tailStart;
        out = escapeForLog(redactor.redact(text.substr(0, headEnd)));
        out += "...[" + std::to_string(tailStart - headEnd) + " bytes cut]...";
        out += escapeForLog(redactor.redact(text.substr(tailStart)));
    }
    out.push_back('\n');
    return out;
}

}  // namespace common

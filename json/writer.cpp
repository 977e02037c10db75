#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "json/utf8.hpp"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The one statement of how a text is escaped, written into any sink with append(string_view):
// the string being written, or a counter of its bytes.
template <typename Sink>
void escape(Sink& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                        out.append(std::string_view(escaped, sizeof escaped));
                    } else {
                        out.append(text.substr(i, 1));
                    }
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8::sequenceLength(text, i);
        if (n == 0) {
            out.append("\\ufffd");
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in some script parsers, so they never appear raw.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
            out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
}

struct StringSink {
    std::string& out;
    void append(std::string_view bytes) { out.append(bytes); }
};

struct CountingSink {
    std::size_t bytes = 0;
    void append(std::string_view more) { bytes += more.size(); }
};

}  // namespace

void appendString(std::string& out, std::string_view text) {
    out.push_back('"');
    StringSink sink{out};
    escape(sink, text);
    out.push_back('"');
}

std::size_t quotedSize(std::string_view text) {
    CountingSink counter;
    escape(counter, text);
    return counter.bytes + 2;
}

void appendNumber(std::string& out, double number) {
    if (!std::isfinite(number)) {
        // JSON has no spelling for these; no value the reader produces is one.
        out += "null";
        return;
    }
    if (number == 0) {
        out += std::signbit(number) ? "-0" : "0";
        return;
    }
    // The shortest round-trip digits, laid out by hand: the library's fixed format would print
    // the exact binary value of large numbers instead of the shortest digits.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    digits.push_back(mantissa.front());
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip "d."

    const double magnitude = std::fabs(number);
    if (magnitude < 1e-6 || magnitude >= 1e21) {
        out.push_back(digits.front());
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        const int absExp = exponent < 0 ? -exponent : exponent;
        if (exponent >= 0 && absExp < 10) out.push_back('0');
        out += std::to_string(absExp);
        return;
    }
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    const auto intDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
        out += digits;
        out.append(intDigits - digits.size(), '0');
    } else {
        out.append(digits, 0, intDigits);
        out.push_back('.');
        out.append(digits, intDigits);
    }
}

void appendValue(std::string& out, const Value& value) {
    if (value.isNull()) {
        out += "null";
    } else if (const bool* b = value.asBool()) {
        out += *b ? "true" : "false";
    } else if (const double* d = value.asNumber()) {
        appendNumber(out, *d);
    } else if (const std::string* s = value.asString()) {
        appendString(out, *s);
    } else if (const Array* array = value.asArray()) {
        ArrayWriter w(out);
        for (const Value& element : *array) {
            w.element();
            appendValue(out, element);
        }
        w.close();
    } else if (const Object* object = value.asObject()) {
        std::vector<const Member*> members;
        members.reserve(object->size());
        for (const Member& m : *object) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->name < b->name; });
        ObjectWriter w(out);
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Of a repeated name only the last occurrence (last after a stable sort) counts.
            if (i + 1 < members.size() && members[i + 1]->name == members[i]->name) continue;
            w.key(members[i]->name);
            appendValue(out, members[i]->value);
        }
        w.close();
    }
}

std::string toJson(const Value& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

}  // namespace json

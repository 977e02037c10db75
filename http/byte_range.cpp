#include "http/byte_range.hpp"

#include <limits>
#include <optional>

namespace http {
namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal number no larger than the largest signed 64-bit value, with an optional '+' sign;
// clients that send a sign or a huge number get the answer a signed 64-bit parser would give.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    constexpr std::uint64_t kMax =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (kMax - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

}  // namespace

RangeSet parseByteRanges(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    RangeSet out;
    if (header.substr(0, kUnit.size()) != kUnit) {
        out.error = RangeError::syntax;
        return out;
    }
    std::string_view rest = header.substr(kUnit.size());
    bool droppedAny = false;
    auto fail = [&out] {
        out.ranges.clear();
        out.error = RangeError::syntax;
        return out;
    };
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view spec = trim(rest.substr(0, comma));
        if (!spec.empty()) {
            const std::size_t dash = spec.find('-');
            if (dash == std::string_view::npos) return fail();
            const std::string_view first = trim(spec.substr(0, dash));
            const std::string_view last = trim(spec.substr(dash + 1));
            if (first.empty()) {
                // Suffix: the last n bytes.
                if (last.empty() || last.front() == '-') return fail();
                auto n = number(last);
                if (!n) return fail();
                const std::uint64_t length = *n < size ? *n : size;
                if (length == 0) {
                    droppedAny = true;  // selects no byte at all
                } else {
                    out.ranges.push_back({size - length, length});
                }
            } else {
                auto start = number(first);
                if (!start) return fail();
                if (*start >= size) {
                    droppedAny = true;
                } else if (last.empty()) {
                    out.ranges.push_back({*start, size - *start});
                } else {
                    auto end = number(last);
                    if (!end || *start > *end) return fail();
                    const std::uint64_t clamped = *end < size ? *end : size - 1;
                    out.ranges.push_back({*start, clamped - *start + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (droppedAny && out.ranges.empty()) out.error = RangeError::noOverlap;
    return out;
}

std::string contentRangeValue(const ByteRange& range, std::uint64_t size) {
    return "bytes " + std::to_string(range.start) + "-" +
           std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

std::string_view rangeErrorText(RangeError error) {
    switch (error) {
        case RangeError::noOverlap:
            return "invalid range: failed to overlap";
        case RangeError::syntax:
            return "invalid range";
        case RangeError::none:
            break;
    }
    return "";
}

}  // namespace http

#include "fileserver/byte_range.hpp"

#include <charconv>
#include <limits>

#include "common/ascii.hpp"

namespace fileserver {
namespace {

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

constexpr std::string_view kUnit = "bytes=";

}  // namespace

ByteRangeReader::ByteRangeReader(std::string_view header, std::uint64_t size) : size_(size) {
    if (header.substr(0, kUnit.size()) != kUnit) {
        failed_ = true;
    } else {
        rest_ = header.substr(kUnit.size());
    }
}

std::optional<ByteRange> ByteRangeReader::next() {
    auto fail = [this] {
        failed_ = true;
        return std::nullopt;
    };
    while (!failed_ && !atEnd_) {
        const std::size_t comma = rest_.find(',');
        const std::string_view spec = common::trimAsciiSpace(rest_.substr(0, comma));
        if (comma == std::string_view::npos) {
            atEnd_ = true;
        } else {
            rest_.remove_prefix(comma + 1);
        }
        if (spec.empty()) continue;

        const std::size_t dash = spec.find('-');
        if (dash == std::string_view::npos) return fail();
        const std::string_view first = common::trimAsciiSpace(spec.substr(0, dash));
        const std::string_view last = common::trimAsciiSpace(spec.substr(dash + 1));
        if (first.empty()) {
            // Suffix: the last n bytes.
            if (last.empty() || last.front() == '-') return fail();
            auto n = number(last);
            if (!n) return fail();
            const std::uint64_t length = *n < size_ ? *n : size_;
            if (length == 0) {
                droppedAny_ = true;  // selects no byte at all
                continue;
            }
            tookAny_ = true;
            return ByteRange{size_ - length, length};
        }
        auto start = number(first);
        if (!start) return fail();
        if (*start >= size_) {
            droppedAny_ = true;
            continue;
        }
        if (last.empty()) {
            tookAny_ = true;
            return ByteRange{*start, size_ - *start};
        }
        auto end = number(last);
        if (!end || *start > *end) return fail();
        const std::uint64_t clamped = *end < size_ ? *end : size_ - 1;
        tookAny_ = true;
        return ByteRange{*start, clamped - *start + 1};
    }
    return std::nullopt;
}

RangeError ByteRangeReader::error() const {
    if (failed_) return RangeError::syntax;
    if (atEnd_ && droppedAny_ && !tookAny_) return RangeError::noOverlap;
    return RangeError::none;
}

RangeSet parseByteRanges(std::string_view header, std::uint64_t size) {
    RangeSet out;
    ByteRanges& ranges = out.ranges;
    ByteRangeReader reader(header, size);
    while (auto range = reader.next()) {
        if (ranges.count_ == 0) ranges.first_ = *range;
        ++ranges.count_;
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - ranges.total_;
        ranges.total_ += range->length < room ? range->length : room;
    }
    out.error = reader.error();
    if (out.error != RangeError::none) {
        ranges.clear();
        return out;
    }
    ranges.header_ = header;
    ranges.fileSize_ = size;
    return out;
}

void appendContentRangeValue(std::string& out, const ByteRange& range, std::uint64_t size) {
    char digits[24];
    auto append = [&](std::uint64_t v) {
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        out.append(digits, end);
    };
    out += "bytes ";
    append(range.start);
    out += '-';
    append(range.start + range.length - 1);
    out += '/';
    append(size);
}

std::string contentRangeValue(const ByteRange& range, std::uint64_t size) {
    std::string out;
    appendContentRangeValue(out, range, size);
    return out;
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

}  // namespace fileserver

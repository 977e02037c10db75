#pragma once
// The Range request header ("bytes=" ranges only) resolved against a file's size.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;  // never 0

    bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
    none,
    syntax,     // "invalid range"
    noOverlap,  // "invalid range: failed to overlap"
};

struct RangeSet {
    RangeError error = RangeError::none;
    std::vector<ByteRange> ranges;  // in request order; empty: send the whole file
};

// Comma-separated specs after "bytes=", spaces around them ignored, empty specs skipped:
// "a-b" (b clamped to size-1; a > b is a syntax error), "a-" (to the end), "-n" (the last n bytes,
// n clamped to size). A spec that selects no byte of the file (starting at or past the end, or a
// zero-length suffix) is dropped; when nothing is left because of that, the result is noOverlap.
RangeSet parseByteRanges(std::string_view header, std::uint64_t size);

// "bytes a-b/size"
std::string contentRangeValue(const ByteRange& range, std::uint64_t size);

// The error text of a failed range request.
std::string_view rangeErrorText(RangeError error);

}  // namespace http

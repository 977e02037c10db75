#pragma once
// The Range request header ("bytes=" ranges only) resolved against a file's size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fileserver {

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

struct RangeSet;
RangeSet parseByteRanges(std::string_view header, std::uint64_t size);

// Comma-separated specs after "bytes=", spaces around them ignored, empty specs skipped:
// "a-b" (b clamped to size-1; a > b is a syntax error), "a-" (to the end), "-n" (the last n bytes,
// n clamped to size). A spec that selects no byte of the file (starting at or past the end, or a
// zero-length suffix) is dropped; when nothing is left because of that, the result is noOverlap.
//
// The specs are read one at a time: a header of 1 MiB holds hundreds of thousands of them, and a
// reply to it must not hold them all as a list.
class ByteRangeReader {
  public:
    // `header` must outlive the reader.
    ByteRangeReader(std::string_view header, std::uint64_t size);
    // The next range that selects bytes of the file, in request order; nothing at the end of the
    // header and at a syntax error (error() then says which).
    std::optional<ByteRange> next();
    // syntax once a spec failed to parse; noOverlap at the end when every spec was dropped.
    RangeError error() const;

  private:
    std::string_view rest_;
    std::uint64_t size_;
    bool failed_ = false;
    bool atEnd_ = false;
    bool droppedAny_ = false;
    bool tookAny_ = false;
};

// The ranges of a header that parsed: counted and summed once, read again from the header text
// whenever they are needed. Refers to the header text, which must outlive it.
class ByteRanges {
  public:
    ByteRanges() = default;
    std::uint64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const ByteRange& front() const { return first_; }
    // Bytes of all ranges together, saturated at the largest 64-bit value.
    std::uint64_t totalLength() const { return total_; }
    ByteRangeReader reader() const { return ByteRangeReader(header_, fileSize_); }
    std::string_view header() const { return header_; }
    std::uint64_t fileSize() const { return fileSize_; }
    void clear() { *this = ByteRanges(); }

  private:
    friend RangeSet parseByteRanges(std::string_view header, std::uint64_t size);
    std::string_view header_;
    std::uint64_t fileSize_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t total_ = 0;
    ByteRange first_;
};

struct RangeSet {
    RangeError error = RangeError::none;
    ByteRanges ranges;  // empty: send the whole file
};

// The whole header checked once; on an error no range is kept.
RangeSet parseByteRanges(std::string_view header, std::uint64_t size);

// "bytes a-b/size"
std::string contentRangeValue(const ByteRange& range, std::uint64_t size);
// The same, appended to `out`.
void appendContentRangeValue(std::string& out, const ByteRange& range, std::uint64_t size);

// The error text of a failed range request.
std::string_view rangeErrorText(RangeError error);

}  // namespace fileserver

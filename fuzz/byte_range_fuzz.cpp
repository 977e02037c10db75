// The Range header against a file size. Input: 8 bytes of size, then the header value.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fileserver/byte_range.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < sizeof(std::uint64_t)) return 0;
    std::uint64_t fileSize;
    std::memcpy(&fileSize, data, sizeof fileSize);
    if (data[0] & 1) fileSize %= 4096;  // small files half the time: more overlaps to find
    const std::string_view header = fuzz::asText(data + sizeof fileSize, size - sizeof fileSize);

    const fileserver::RangeSet set = fileserver::parseByteRanges(header, fileSize);
    if (set.error != fileserver::RangeError::none) {
        fuzz::require(!fileserver::rangeErrorText(set.error).empty(), "every error has a text");
        return 0;
    }
    fileserver::ByteRangeReader reader = set.ranges.reader();
    std::uint64_t count = 0;
    while (const auto r = reader.next()) {
        if (count == 0) fuzz::require(*r == set.ranges.front(), "the first range is kept");
        ++count;
        fuzz::require(r->length > 0, "a range selects at least one byte");
        fuzz::require(r->start < fileSize, "a range starts inside the file");
        fuzz::require(r->length <= fileSize - r->start, "a range ends inside the file");
        const std::string value = fileserver::contentRangeValue(*r, fileSize);
        fuzz::require(value.starts_with("bytes "), "Content-Range names bytes");
    }
    fuzz::require(reader.error() == fileserver::RangeError::none,
                  "a header that parsed reads again");
    fuzz::require(count == set.ranges.size(), "reading again gives as many ranges");
    return 0;
}

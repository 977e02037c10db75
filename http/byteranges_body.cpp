#include "http/byteranges_body.hpp"

#include <sys/random.h>

#include <cerrno>

namespace http {

std::optional<std::string> randomBoundary() {
    unsigned char bytes[30];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::vector<BodyPiece> byterangesBody(const std::shared_ptr<const OpenFile>& file,
                                      const std::vector<ByteRange>& ranges,
                                      std::string_view contentType, std::uint64_t size,
                                      std::string_view boundary) {
    std::vector<BodyPiece> body;
    body.reserve(2 * ranges.size() + 1);
    bool first = true;
    for (const ByteRange& range : ranges) {
        std::string head = first ? "--" : "\r\n--";
        first = false;
        head += boundary;
        head += "\r\nContent-Range: ";
        head += contentRangeValue(range, size);
        head += "\r\nContent-Type: ";
        head += contentType;
        head += "\r\n\r\n";
        body.emplace_back(std::move(head));
        body.emplace_back(FileSlice{file, range.start, range.length});
    }
    std::string tail = "\r\n--";
    tail += boundary;
    tail += "--\r\n";
    body.emplace_back(std::move(tail));
    return body;
}

}  // namespace http

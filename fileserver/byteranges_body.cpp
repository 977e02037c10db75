#include "fileserver/byteranges_body.hpp"

#include <sys/random.h>

#include <cerrno>

namespace fileserver {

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

namespace {

class ByterangesParts final : public http::PieceStream {
  public:
    ByterangesParts(std::shared_ptr<const http::OpenFile> file, const ByteRanges& ranges,
                    std::string_view contentType, std::string_view boundary)
        : file_(std::move(file)),
          header_(ranges.header()),
          fileSize_(ranges.fileSize()),
          contentType_(contentType),
          boundary_(boundary),
          reader_(header_, fileSize_) {
        // Content-Length from the very texts that will be written.
        ByteRangeReader reader(header_, fileSize_);
        bool first = true;
        while (auto range = reader.next()) {
            makePartHead(first, *range);
            first = false;
            size_ += part_.size() + range->length;
        }
        makeTail();
        size_ += part_.size();
    }
    // reader_ points into header_: the stream stays where it was made.
    ByterangesParts(const ByterangesParts&) = delete;
    ByterangesParts& operator=(const ByterangesParts&) = delete;

    std::uint64_t size() const override { return size_; }

    bool next(std::string_view& text, http::FileSlice& slice) override {
        if (done_) return false;
        if (auto range = reader_.next()) {
            makePartHead(first_, *range);
            first_ = false;
            text = part_;
            slice = http::FileSlice{file_, range->start, range->length};
            return true;
        }
        makeTail();
        text = part_;
        slice = http::FileSlice{};
        done_ = true;
        return true;
    }

  private:
    void makePartHead(bool first, const ByteRange& range) {
        part_.assign(first ? "--" : "\r\n--");
        part_ += boundary_;
        part_ += "\r\nContent-Range: ";
        appendContentRangeValue(part_, range, fileSize_);
        part_ += "\r\nContent-Type: ";
        part_ += contentType_;
        part_ += "\r\n\r\n";
    }
    void makeTail() {
        part_.assign("\r\n--");
        part_ += boundary_;
        part_ += "--\r\n";
    }

    std::shared_ptr<const http::OpenFile> file_;
    const std::string header_;
    const std::uint64_t fileSize_;
    const std::string contentType_;
    const std::string boundary_;
    ByteRangeReader reader_;
    std::string part_;  // the piece being written, its storage reused for every part
    std::uint64_t size_ = 0;
    bool first_ = true;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<http::PieceStream> byterangesBody(std::shared_ptr<const http::OpenFile> file,
                                                  const ByteRanges& ranges,
                                                  std::string_view contentType,
                                                  std::string_view boundary) {
    return std::make_unique<ByterangesParts>(std::move(file), ranges, contentType, boundary);
}

}  // namespace fileserver

#pragma once
// One request's parser: Beast's HTTP/1.1 grammar, filling the Request handlers see, with this
// server's framing rules on top: which Transfer-Encoding and Content-Length values it takes, and
// how long a chunk-size line and a body's trailers may be. Whatever the framing leaves in doubt is
// refused before any byte of the body is read, so a body can never be read as the next request.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

// What a head says about how its body is framed.
enum class Framing {
    ok,
    // A Transfer-Encoding other than one field of exactly "chunked" (a list, another coding, an
    // empty value, the field twice): not read at all (501).
    unsupportedTransferEncoding,
    // A Content-Length list ("2, 2"), or a length beside a transfer coding (400).
    malformed,
};

// A chunked body fails to read when a chunk-size line (size and extensions) is over 4 KiB, a size
// has more than 16 hex digits, the trailers (with the blank line that ends them) take 4 KiB or
// more, or a line of the framing (a chunk-size line, the line end after a chunk's data, a trailer
// line or the blank line) ends in anything but CR LF, a bare LF included. Checked on the bytes at
// the start of a chunk before the parser takes them, so neither a line nor trailers are ever
// buffered past these limits, and a line the parser would wait on for ever fails at once.
enum class ChunkCheck { ok, needMore, refused };
ChunkCheck checkChunkStart(std::string_view pending, bool afterData);

// Whether a Host value holds only what an address's host and port may hold ("a b" and "a/b" do
// not): a head whose one Host field fails is refused as a malformed Host header.
bool isValidHost(std::string_view value);

class RequestParser final : public boost::beast::http::basic_parser<true> {
  public:
    explicit RequestParser(Request& request) : request_(request) {}

    std::size_t hostHeaders() const { return hosts_; }
    // A Host field's value failed isValidHost.
    bool malformedHost() const { return malformedHost_; }
    // Once the head is parsed.
    Framing framing() const;
    // For a head Beast refused as bad_transfer_encoding: a second Transfer-Encoding field after a
    // "chunked" one is an unsupported coding, a coding after a Content-Length a malformed head.
    Framing framingOfBadTransferEncoding() const;

    // The body goes into a string of `capacity` bytes at first, grown with reserveBody before
    // the parser is given more of it than fits; or nowhere while an unread body is drained.
    void keepBody(std::size_t capacity);
    void reserveBody(std::size_t capacity) { body_.reserve(capacity); }
    std::size_t bodyCapacity() const { return body_.capacity(); }
    std::size_t bodySize() const { return body_.size(); }
    void discardBody() { keepBody_ = false; }
    std::string takeBody() { return std::move(body_); }

    // A chunked body whose next bytes start a chunk (after the line end of the previous chunk's
    // data, if there was one): what checkChunkStart must see before the parser does.
    bool atChunkStart() const;
    bool afterChunkData() const { return sawChunk_; }

  private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version,
                         boost::system::error_code&) override;
    void on_response_impl(int, boost::beast::string_view, int,
                          boost::system::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                       boost::beast::string_view value, boost::system::error_code&) override;
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&,
                           boost::system::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view piece, boost::system::error_code&) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                              boost::system::error_code&) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view piece,
                                   boost::system::error_code& ec) override;
    void on_finish_impl(boost::system::error_code&) override {}

    Request& request_;
    std::string body_;
    bool keepBody_ = true;
    std::size_t hosts_ = 0;
    bool malformedHost_ = false;
    std::size_t transferEncodings_ = 0;
    bool chunkedOnly_ = false;
    bool contentLength_ = false;
    bool lengthList_ = false;
    std::uint64_t chunkLeft_ = 0;
    bool sawChunk_ = false;
};

}  // namespace http

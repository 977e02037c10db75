#include "http/request_parser.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace http {

namespace beast = boost::beast;

namespace {

constexpr std::size_t kChunkLineLimit = 4096;  // size and extensions, without the line end
constexpr std::size_t kTrailerLimit = 4096;    // trailer fields and the blank line: less than this
constexpr std::size_t kChunkSizeDigits = 16;

// A line of a chunk's framing ends in CR LF. On a bare LF the parser would wait for a CR LF that a
// client sending such lines never sends: it is refused at once instead.
bool hasBareLineFeed(std::string_view text) {
    for (std::size_t at = text.find('\n'); at != std::string_view::npos;
         at = text.find('\n', at + 1)) {
        if (at == 0 || text[at - 1] != '\r') return true;
    }
    return false;
}

}  // namespace

ChunkCheck checkChunkStart(std::string_view pending, bool afterData) {
    if (afterData) {
        // The line end after a chunk's data: exactly CR LF.
        if (!pending.empty() && pending[0] != '\r') return ChunkCheck::refused;
        if (pending.size() < 2) return ChunkCheck::needMore;
        if (pending[1] != '\n') return ChunkCheck::refused;
        pending.remove_prefix(2);
    }
    // Only as far as a line within the limit can reach: a longer one fails unseen.
    std::size_t lineEnd = pending.substr(0, kChunkLineLimit + 2).find('\n');
    if (lineEnd == std::string_view::npos)
        return pending.size() >= kChunkLineLimit + 2 ? ChunkCheck::refused : ChunkCheck::needMore;
    if (lineEnd == 0 || pending[lineEnd - 1] != '\r') return ChunkCheck::refused;  // a bare LF
    std::size_t lineLength = lineEnd - 1;
    if (lineLength > kChunkLineLimit) return ChunkCheck::refused;

    std::string_view line = pending.substr(0, lineLength);
    std::size_t digits =
        std::find_if_not(line.begin(), line.end(), common::isHexDigit) - line.begin();
    if (digits > kChunkSizeDigits) return ChunkCheck::refused;
    bool lastChunk = digits > 0 && line.find_first_not_of('0') >= digits;
    if (!lastChunk) return ChunkCheck::ok;

    // The last chunk: the parser takes it only with all of its trailers, each line ended by
    // CR LF, and the blank line that ends them.
    std::string_view trailers = pending.substr(lineEnd + 1, kTrailerLimit - 1);
    std::size_t end = std::string_view::npos;
    if (trailers.starts_with("\r\n")) {
        end = 2;
    } else if (std::size_t blank = trailers.find("\r\n\r\n"); blank != std::string_view::npos) {
        end = blank + 4;
    }
    if (hasBareLineFeed(trailers.substr(0, end))) return ChunkCheck::refused;
    if (end != std::string_view::npos) return ChunkCheck::ok;
    return trailers.size() >= kTrailerLimit - 1 ? ChunkCheck::refused : ChunkCheck::needMore;
}

Framing RequestParser::framing() const {
    if (lengthList_) return Framing::malformed;
    if (transferEncodings_ == 0) return Framing::ok;
    if (contentLength_) return Framing::malformed;
    if (transferEncodings_ > 1 || !chunkedOnly_) return Framing::unsupportedTransferEncoding;
    return Framing::ok;
}

Framing RequestParser::framingOfBadTransferEncoding() const {
    return transferEncodings_ > 0 ? Framing::unsupportedTransferEncoding : Framing::malformed;
}

bool isValidHost(std::string_view value) {
    // The characters of an address's host and port: letters, digits, the unreserved "-._~",
    // "%" of percent-encoding (and of an IPv6 zone), the sub-delimiters "!$&'()*+,;=", ":" before
    // the port and the brackets of an IPv6 literal. No space, "/", "?", "#", "@", "\\", quote,
    // control or byte outside ASCII. An empty value is a valid (empty) host.
    constexpr std::string_view kOthers = "-._~%!$&'()*+,;=:[]";
    return std::all_of(value.begin(), value.end(), [&](char c) {
        return common::isAsciiAlpha(c) || common::isAsciiDigit(c) ||
               kOthers.find(c) != std::string_view::npos;
    });
}

void RequestParser::keepBody(std::size_t capacity) {
    keepBody_ = true;
    body_.clear();
    body_.reserve(capacity);
}

bool RequestParser::atChunkStart() const {
    return is_header_done() && chunked() && !is_done() && chunkLeft_ == 0;
}

void RequestParser::on_request_impl(beast::http::verb, beast::string_view method,
                                    beast::string_view target, int version,
                                    boost::system::error_code&) {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(beast::http::field name, beast::string_view nameString,
                                  beast::string_view value, boost::system::error_code&) {
    // Trailers of a chunked body are read and dropped: nothing here uses them.
    if (is_header_done()) return;
    // The fields are copied as they are, not through Beast's own store, which caps a single field
    // at 64 KiB where the head as a whole may take 1 MiB + 4 KiB.
    request_.headers.add(nameString, value);
    switch (name) {
        case beast::http::field::host:
            ++hosts_;
            if (!isValidHost(value)) malformedHost_ = true;
            break;
        case beast::http::field::transfer_encoding:
            ++transferEncodings_;
            chunkedOnly_ =
                transferEncodings_ == 1 && common::equalsIgnoringAsciiCase(value, "chunked");
            break;
        case beast::http::field::content_length:
            contentLength_ = true;
            // Beast takes a list of equal lengths; a length is one number here.
            if (value.find(',') != beast::string_view::npos) lengthList_ = true;
            break;
        default:
            break;
    }
}

std::size_t RequestParser::on_body_impl(beast::string_view piece, boost::system::error_code&) {
    // Never past the capacity reserved: the connection grows it before it gives the parser more.
    if (keepBody_) body_.append(piece.data(), piece.size());
    return piece.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view,
                                         boost::system::error_code&) {
    chunkLeft_ = size;
    sawChunk_ = true;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, beast::string_view piece,
                                              boost::system::error_code& ec) {
    chunkLeft_ = remain - piece.size();
    return on_body_impl(piece, ec);
}

}  // namespace http

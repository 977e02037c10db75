#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>

namespace http {
namespace {

namespace beast = boost::beast;

// The framing a head gets: its own verdict, or the one for Beast's refusal of its coding.
std::optional<Framing> framingOf(const std::string& head) {
    Request request;
    RequestParser parser(request);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    if (ec == beast::http::error::bad_transfer_encoding)
        return parser.framingOfBadTransferEncoding();
    if (ec || !parser.is_header_done()) return std::nullopt;
    return parser.framing();
}

TEST(RequestParser, TakesOnlyOneChunkedCodingAndOneLength) {
    const std::string start = "POST /api/name HTTP/1.1\r\nHost: x\r\n";
    const struct {
        std::string fields;
        Framing want;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", Framing::ok},
        {"Transfer-Encoding: CHUNKED\r\n", Framing::ok},
        {"Content-Length: 2\r\n", Framing::ok},
        {"Content-Length: 2\r\nContent-Length: 2\r\n", Framing::ok},  // two equal fields
        {"Transfer-Encoding: xchunked\r\n", Framing::unsupportedTransferEncoding},
        {"Transfer-Encoding: chunkedx\r\n", Framing::unsupportedTransferEncoding},
        {"Transfer-Encoding: identity\r\n", Framing::unsupportedTransferEncoding},
        {"Transfer-Encoding: gzip\r\n", Framing::unsupportedTransferEncoding},
        {"Transfer-Encoding: \r\n", Framing::unsupportedTransferEncoding},
        {"Transfer-Encoding: chunked, identity\r\n", Framing::unsupportedTransferEncoding},
        {"Transfer-Encoding: identity, chunked\r\n", Framing::unsupportedTransferEncoding},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         Framing::unsupportedTransferEncoding},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         Framing::unsupportedTransferEncoding},
        {"Content-Length: 2, 2\r\n", Framing::malformed},
        {"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", Framing::malformed},
        {"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", Framing::malformed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(framingOf(start + c.fields + "\r\n"), c.want) << c.fields;
    }
}

// What readChunked gives when every byte was sent and the read neither ended nor failed: the
// connection would wait for more until the client's time limit.
const std::string kStillWaiting = "(still waiting)";

// Reads a chunked body as the connection does, `step` bytes arriving at a time: the start of
// each chunk is checked before the parser sees it. The body, nothing when the read fails, or
// kStillWaiting.
std::optional<std::string> readChunked(const std::string& body, std::size_t step,
                                       Request& request) {
    RequestParser parser(request);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(std::string_view(
                   "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")),
               ec);
    if (ec || !parser.is_header_done()) return std::nullopt;
    parser.body_limit(1 << 20);
    parser.keepBody(1 << 20);
    std::string pending;
    std::size_t arrived = 0;
    while (!parser.is_done()) {
        if (arrived == body.size()) return kStillWaiting;  // the client stopped short
        pending += body.substr(arrived, step);
        arrived = std::min(body.size(), arrived + step);
        while (!parser.is_done() && !pending.empty()) {
            if (parser.atChunkStart()) {
                ChunkCheck check = checkChunkStart(pending, parser.afterChunkData());
                if (check == ChunkCheck::refused) return std::nullopt;
                if (check == ChunkCheck::needMore) break;
            }
            std::size_t used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec == beast::http::error::need_more) break;
            if (ec) return std::nullopt;
        }
    }
    return parser.takeBody();
}

TEST(RequestParser, BoundsChunkLinesSizesAndTrailers) {
    const std::string a4000(4000, 'a');
    const std::string end = "0\r\n\r\n";
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> want;
    } cases[] = {
        {"plain", "2\r\n{}\r\n" + end, "{}"},
        {"several chunks", "1\r\na\r\n2;x=y\r\nbc\r\n" + end, "abc"},
        {"a 4,000-byte extension", "2;" + a4000 + "\r\n{}\r\n" + end, "{}"},
        {"a line of exactly 4 KiB", "2;" + std::string(4094, 'a') + "\r\n{}\r\n" + end, "{}"},
        {"a line over 4 KiB", "2;" + std::string(4095, 'a') + "\r\n{}\r\n" + end, std::nullopt},
        {"a long extension on a later chunk",
         "1\r\na\r\n1;" + std::string(5000, 'a') + "\r\nb\r\n" + end, std::nullopt},
        {"a long extension on the last chunk", "0;" + std::string(5000, 'a') + "\r\n\r\n",
         std::nullopt},
        {"an extension that never ends", "2;" + std::string(100000, 'a'), std::nullopt},
        {"16 hex digits", "0000000000000002\r\n{}\r\n" + end, "{}"},
        {"17 hex digits", "00000000000000002\r\n{}\r\n" + end, std::nullopt},
        {"20 hex digits", "00000000000000000002\r\n{}\r\n" + end, std::nullopt},
        {"a last chunk of zeros", "2\r\n{}\r\n000\r\n\r\n", "{}"},
        {"a 4,000-byte trailer field", "2\r\n{}\r\n0\r\nX-T: " + a4000 + "\r\n\r\n", "{}"},
        {"a 4,090-byte trailer field",
         "2\r\n{}\r\n0\r\nX-T: " + std::string(4090, 'v') + "\r\n\r\n", std::nullopt},
        {"many small trailer fields",
         "2\r\n{}\r\n0\r\n" +
             [] {
                 std::string t;
                 for (int i = 0; i < 500; ++i) t += "T" + std::to_string(i) + ": v\r\n";
                 return t;
             }() +
             "\r\n",
         std::nullopt},
        {"trailers that never end", "2\r\n{}\r\n0\r\nX-T: " + std::string(100000, 'v'),
         std::nullopt},
        {"not hexadecimal", "zz\r\n{}\r\n" + end, std::nullopt},
        {"no line end after the data", "2\r\n{}xx" + end, std::nullopt},
        {"a body that stops short", "4\r\n{}", kStillWaiting},
        {"more data than announced", "1\r\n{}\r\n" + end, std::nullopt},
        // Every line of the framing ends in CR LF; a bare LF fails at once.
        {"bare LFs throughout", "2\n{}\n0\n\n", std::nullopt},
        {"a bare LF after a size", "2\n{}\r\n" + end, std::nullopt},
        {"a bare LF after an extension", "2;x=y\n{}\r\n" + end, std::nullopt},
        {"a bare LF after the data", "2\r\n{}\n" + end, std::nullopt},
        {"a bare LF after the data, at the end", "2\r\n{}\n", std::nullopt},
        {"a bare LF after the last chunk", "2\r\n{}\r\n0\n\r\n", std::nullopt},
        {"a blank line of a bare LF", "2\r\n{}\r\n0\r\n\n", std::nullopt},
        {"a trailer ended by a bare LF", "2\r\n{}\r\n0\r\nX-T: 1\n\r\n", std::nullopt},
        {"trailers ended by a bare LF", "2\r\n{}\r\n0\r\nX-T: 1\r\n\n", std::nullopt},
        {"a CR without LF after a size", "2\r{}\r\n" + end, std::nullopt},
        {"line feeds in the data are data", "3\r\n\n\r\n\r\n" + end, "\n\r\n"},
        {"a trailer with CR LF", "2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n", "{}"},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.body.size()}) {
            Request request;
            EXPECT_EQ(readChunked(c.body, step, request), c.want) << c.name << ", step " << step;
            // Trailers are read and dropped, never taken as the request's fields.
            EXPECT_EQ(request.headers.find("X-T"), nullptr) << c.name;
        }
    }
}

TEST(RequestParser, ChecksTheStartOfAChunkBeforeTheParserSeesIt) {
    const struct {
        std::string pending;
        bool afterData;
        ChunkCheck want;
    } cases[] = {
        {"", false, ChunkCheck::needMore},
        {"2", false, ChunkCheck::needMore},
        {"2\r", false, ChunkCheck::needMore},
        {"2\r\n", false, ChunkCheck::ok},
        {"\r", true, ChunkCheck::needMore},
        {"\r\n2\r\n", true, ChunkCheck::ok},
        {"x\r\n2\r\n", true, ChunkCheck::refused},
        {"\n", true, ChunkCheck::refused},  // a bare LF after the data, nothing after it yet
        {"\r\r", true, ChunkCheck::refused},
        {"2\n", false, ChunkCheck::refused},
        {"\n", false, ChunkCheck::refused},
        {"0\r\n\n", false, ChunkCheck::refused},
        {"0\r\nX: 1\n", false, ChunkCheck::refused},
        {"0\r\n\r\nGET / HTTP/1.1\n\n", false, ChunkCheck::ok},  // the next request's own
        {std::string(4097, 'a'), false, ChunkCheck::needMore},   // 4,096 and a CR
        {std::string(4098, 'a'), false, ChunkCheck::refused},
        {"0\r\n", false, ChunkCheck::needMore},
        {"0\r\n\r", false, ChunkCheck::needMore},
        {"0\r\nX: 1\r\n", false, ChunkCheck::needMore},
        // Trailers of 4,095 bytes with their blank line, then 4,096.
        {"0\r\nX: " + std::string(4088, 'v') + "\r\n\r\n", false, ChunkCheck::ok},
        {"0\r\nX: " + std::string(4089, 'v') + "\r\n\r\n", false, ChunkCheck::refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkChunkStart(c.pending, c.afterData), c.want)
            << c.pending.substr(0, 20) << " (" << c.pending.size() << " bytes)";
    }
}

TEST(RequestParser, TakesOnlyHostsOfAnAddressesCharacters) {
    const struct {
        std::string value;
        bool valid;
    } cases[] = {
        {"localhost", true},
        {"naming.example.com:443", true},
        {"[::1]:8099", true},
        {"[fe80::1%25eth0]", true},
        {"a_b-c~d.e", true},
        {"a!$&'()*+,;=b", true},
        {"xn--fiqs8s.example", true},
        {"", true},
        {"a b", false},
        {"a/b", false},
        {"a?b", false},
        {"a#b", false},
        {"user@host", false},
        {"a\\b", false},
        {"a\"b", false},
        {"a<b>", false},
        {"a{b}|^`", false},
        {"a\tb", false},
        {"\xe4\xb8\xad.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidHost(c.value), c.valid) << c.value;
        // As the parser sees the field.
        Request request;
        RequestParser parser(request);
        boost::system::error_code ec;
        const std::string head = "GET / HTTP/1.1\r\nHost: " + c.value + "\r\n\r\n";
        parser.put(boost::asio::buffer(head), ec);
        ASSERT_FALSE(ec) << c.value << ": " << ec.message();
        EXPECT_EQ(parser.malformedHost(), !c.valid) << c.value;
        EXPECT_EQ(parser.hostHeaders(), 1u);
    }
}

}  // namespace
}  // namespace http

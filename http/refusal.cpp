#include "http/refusal.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

#include "common/ascii.hpp"

namespace http {

namespace {

// A raw refusal: the status line, plain text, the connection closing; `body` by default the
// status line's own text.
std::string build(std::string_view status, std::string_view body = {},
                  std::string_view extraHeader = {}) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
    out += extraHeader;
    out += "\r\n";
    out += body.empty() ? status : body;
    return out;
}

const std::array<std::string, 7>& all() {
    static const std::array<std::string, 7> bytes = {
        build("400 Bad Request"),
        build("400 Bad Request: missing required Host header"),
        build("400 Bad Request: malformed Host header"),
        build("400 Bad Request: too many Host headers"),
        build("501 Not Implemented", "Unsupported transfer encoding"),
        build("431 Request Header Fields Too Large"),
        build("503 Service Unavailable", {}, "Retry-After: 10\r\n"),
    };
    return bytes;
}

// Whether a comma-separated list holds `token`, ignoring letter case and white space around.
bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (common::equalsIgnoringAsciiCase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::string_view refusalBytes(Refusal refusal) { return all()[static_cast<std::size_t>(refusal)]; }

std::optional<Refusal> refusalForReadError(const boost::system::error_code& ec, Framing framing) {
    using errors = boost::beast::http::error;
    if (ec == errors::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted ||
        ec == boost::asio::error::broken_pipe || ec == boost::asio::error::bad_descriptor ||
        ec == boost::asio::error::timed_out)
        return std::nullopt;
    if (ec == boost::asio::error::no_memory) return Refusal::noMemory;
    if (ec == errors::header_limit) return Refusal::headerTooLarge;
    if (ec == errors::bad_transfer_encoding && framing == Framing::unsupportedTransferEncoding)
        return Refusal::unsupportedTransferEncoding;
    return Refusal::badRequest;
}

std::optional<Refusal> refusalForHead(const HeadFacts& head) {
    // Before anything else: whatever the framing leaves in doubt is refused unread.
    switch (head.framing) {
        case Framing::ok:
            break;
        case Framing::unsupportedTransferEncoding:
            return Refusal::unsupportedTransferEncoding;
        case Framing::malformed:
            return Refusal::badRequest;
    }
    if (head.version != 10 && head.version != 11) return Refusal::badRequest;
    if (head.version >= 11 && head.hosts == 0 && !head.connect) return Refusal::missingHost;
    if (head.hosts == 1 && head.malformedHost) return Refusal::malformedHost;
    if (head.hosts > 1) return Refusal::tooManyHosts;
    return std::nullopt;
}

Expectation expectationOf(const Request& request) {
    const std::string* expect = request.headers.find("Expect");
    if (!expect || request.version < 11 || expect->empty()) return Expectation::none;
    return hasToken(*expect, "100-continue") ? Expectation::continue100 : Expectation::unsupported;
}

}  // namespace http

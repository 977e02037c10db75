#pragma once
// Requests the connection answers itself, before or instead of any handler: the raw reply for
// each (written as it is, after which the connection closes), and which one a head gets. No
// sockets.

#include <boost/system/error_code.hpp>
#include <optional>
#include <string_view>

#include "http/message.hpp"
#include "http/request_parser.hpp"

namespace http {

enum class Refusal {
    badRequest,                   // 400: unreadable or malformed head, or a target it refuses
    missingHost,                  // 400: HTTP/1.1 without Host
    malformedHost,                // 400: a Host value that is not a host and port
    tooManyHosts,                 // 400: Host given more than once
    unsupportedTransferEncoding,  // 501: a transfer coding other than one "chunked"
    headerTooLarge,               // 431: a head over its limit
    noMemory,                     // 503: no room in the memory budget within its wait limit
};

// The bytes of a refusal.
std::string_view refusalBytes(Refusal refusal);

// The refusal for a head that failed to read with `ec` (the parser's error, or
// beast::http::error::header_limit for one too large to hold); none when the client went away.
// `framing` is the parser's framingOfBadTransferEncoding(), asked only for that error.
std::optional<Refusal> refusalForReadError(const boost::system::error_code& ec, Framing framing);

// What a whole, parsed head says, as far as refusing it goes.
struct HeadFacts {
    Framing framing = Framing::ok;
    unsigned version = 11;
    std::size_t hosts = 0;
    bool malformedHost = false;
    bool connect = false;  // the method is CONNECT, which needs no Host
};

// The refusal a parsed head gets before any handler sees it, if any. The target is checked
// apart (a handler's request needs its parsed form).
std::optional<Refusal> refusalForHead(const HeadFacts& head);

// What an HTTP/1.1 request's Expect header asks: "100-continue" among its tokens (the handler
// runs, and "100 Continue" goes out when it reads the body), any other value (417, closing), or
// nothing (HTTP/1.0 requests and empty values ask nothing).
enum class Expectation { none, continue100, unsupported };
Expectation expectationOf(const Request& request);

}  // namespace http

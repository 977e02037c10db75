#pragma once
// A call to a peer as the code that makes it sees one: a request in, a result out. The service's
// calls go through OutboundClient (client.hpp); the naming chain takes the call as a function
// value, so that it runs the same with peers of another kind (a test's, in process).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace outbound {

// Takes room for `bytes` more of a call's reply from whatever accounts for the caller's memory,
// or refuses, and the call then fails. Called on the client's threads, never waits.
using ReplyRoom = std::function<bool(std::size_t bytes)>;

// Every call the gateway makes is a POST of a small body to a peer's API.
struct OutboundRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    // Bounds the whole exchange, from the moment the call is asked for to the end of the reply.
    std::chrono::milliseconds timeout{0};
    // Empty: the shared default transport (connection cache, proxy from the environment).
    // Otherwise a transport for this one call through this proxy, ignoring the environment,
    // sharing no connection with anything else.
    std::string proxy;
    // Empty: the reply's memory is not accounted (it is capped all the same).
    ReplyRoom replyRoom;
};

struct OutboundReply {
    long status = 0;
    std::string body;
};

struct OutboundResult {
    std::optional<OutboundReply> reply;  // absent when the exchange failed
    // Transport failure, quoting the request: Post "https://host/path": <reason>
    std::string error;
};

// Makes one call and completes with its result; never fails otherwise. Whatever the function
// holds must outlive the calls it makes.
using PeerCall = std::function<boost::asio::awaitable<OutboundResult>(OutboundRequest)>;

}  // namespace outbound

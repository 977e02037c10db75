#pragma once
// The outbound HTTP client every outbound call goes through: libcurl's multi interface driven by
// the service's io_context, so a transfer waiting on a peer holds no thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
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

class OutboundClient {
  public:
    explicit OutboundClient(boost::asio::io_context& io);
    ~OutboundClient();
    OutboundClient(const OutboundClient&) = delete;
    OutboundClient& operator=(const OutboundClient&) = delete;

    boost::asio::awaitable<OutboundResult> send(OutboundRequest request);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace outbound

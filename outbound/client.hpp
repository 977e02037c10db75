#pragma once
// The outbound HTTP client every outbound call goes through: libcurl's multi interface driven by
// the service's io_context, so a transfer waiting on a peer holds no thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "outbound/peer.hpp"

namespace outbound {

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

// The client as the function value the naming chain calls its peers through. `client` must
// outlive it and every call it makes.
PeerCall peerCallThrough(OutboundClient& client);

}  // namespace outbound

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
    // Runs its transfers on `io`. The descriptors the process may spend on outbound connections
    // are shared evenly among `clients` clients (one per event loop).
    explicit OutboundClient(boost::asio::io_context& io, unsigned clients = 1);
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

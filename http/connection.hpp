#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/client_limits.hpp"
#include "http/router.hpp"

namespace http {

// Serves one client connection until it closes: reads requests (pipelined ones included), routes
// them and writes the replies, holding the client to its time limits and its requests to the
// memory budget of `limits`. Never throws; a broken client ends only its own connection. The
// connection was counted opened in `limits` before this starts, and is counted closed at its end.
// Once `limits` is stopping, it answers the request it is in and closes.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router, ClientLimits& limits);

}  // namespace http

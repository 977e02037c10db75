#pragma once
// The HTTP/1.1 server: a listener on every local address and one coroutine per connection.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "http/router.hpp"

namespace http {

// Opens the listening socket on every local address (IPv6 and IPv4) and starts accepting
// connections on `io`. Returns an empty text on success, else the failure, worded like
// "listen tcp :8099: bind: address already in use". When accepting fails for good later on,
// `onListenerFailed` is called with the failure text.
std::string startServer(boost::asio::io_context& io, const Router& router, std::uint16_t port,
                        std::function<void(std::string)> onListenerFailed);

}  // namespace http

#pragma once
// The HTTP/1.1 server: a listener on every local address and one coroutine per connection.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace http {

// Opens the listening socket on every local address (IPv6 and IPv4) and starts accepting
// connections on the first of `workers`, handing each connection to the next of them in turn
// (one io_context per io thread). Returns an empty text on success, else the failure, worded like
// "listen tcp :8099: bind: address already in use". When accepting fails for good later on,
// `onListenerFailed` is called with the failure text.
std::string startServer(std::vector<boost::asio::io_context*> workers, const Router& router,
                        std::uint16_t port, std::function<void(std::string)> onListenerFailed);

}  // namespace http

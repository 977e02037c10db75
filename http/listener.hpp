#pragma once
// The HTTP/1.1 server: a listener on every local address and one coroutine per connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/router.hpp"

namespace http {

class Listener {
  public:
    explicit Listener(boost::asio::io_context& io);

    // Opens the listening socket on every local address (IPv6 and IPv4) and starts accepting
    // connections. Returns an empty text on success, else the failure, worded like
    // "listen tcp :8099: bind: address already in use". When accepting fails for good later on,
    // `onFailed` is called with the failure text.
    std::string start(const Router& router, std::uint16_t port,
                      std::function<void(std::string)> onFailed);

    // A graceful stop. The listening socket closes, so that new connections are refused (after
    // the ones already queued in it are taken); connections waiting for a request close at once,
    // the others after the reply they are in. `begun` gets the number of requests still running
    // once the socket is closed; `ended` runs when the last connection has closed.
    void stop(std::function<void(std::size_t running)> begun, std::function<void()> ended);
    // Ends a stop that ran out of time: every connection still open is shut down, whatever it
    // was doing. Returns how many.
    std::size_t cutOff();

    // The listening socket and what a stop asked of it, shared with the accept loop.
    struct State;

  private:
    boost::asio::io_context& io_;
    // The listening socket and its accept loop run on this strand, so that a stop can reach them.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::shared_ptr<State> state_;
};

}  // namespace http

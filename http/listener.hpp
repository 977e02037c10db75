#pragma once
// The HTTP/1.1 server: one listening socket on every local address, whose connections are handed
// out in turn to the event loops, one coroutine per connection on the loop it was given to.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/client_limits.hpp"
#include "http/router.hpp"

namespace http {

// An event loop connections can be handed to, with the routes its connections use.
struct ConnectionLoop {
    boost::asio::io_context::executor_type executor;
    const Router& router;
};

class Listener {
  public:
    // Accepts on `acceptLoop` (one thread runs it), hands the connections to `loops` in turn.
    // Every connection counts against `limits`.
    Listener(boost::asio::io_context& acceptLoop, std::vector<ConnectionLoop> loops,
             ClientLimits& limits);

    // Opens the listening socket on every local address (IPv6 and IPv4) and starts accepting
    // connections. Returns an empty text on success, else the failure, worded like
    // "listen tcp :8099: bind: address already in use". When accepting fails for good later on,
    // `onFailed` is called with the failure text.
    std::string start(std::uint16_t port, std::function<void(std::string)> onFailed);

    // A graceful stop. The listening socket closes, so that new connections are refused (after
    // the ones already queued in it are taken); connections waiting for a request close at once,
    // the others after the reply they are in. `begun` gets the number of requests still running
    // once the socket is closed; `ended` runs when the last connection has closed (on whichever
    // loop closed it).
    void stop(std::function<void(std::size_t running)> begun, std::function<void()> ended);

    // The listening socket, the loops and what a stop asked of them, shared with the accept loop.
    struct State;

  private:
    boost::asio::io_context& acceptLoop_;
    std::shared_ptr<State> state_;
};

}  // namespace http

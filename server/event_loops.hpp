#pragma once
// The gateway's event loops, one per core. Each is an io_context one thread runs, with an
// outbound client and routes of its own: a connection is served, and its request's peers are
// called, on the loop it was handed to, sharing nothing on the way with the other loops but the
// process-wide client limits. Two threads never hand work to each other within a request.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "http/client_limits.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "outbound/client.hpp"

class EventLoops {
  public:
    // Adds a loop's routes, whose outbound calls go through that loop's client.
    using AddRoutes = std::function<void(http::Router&, outbound::OutboundClient&)>;

    EventLoops(unsigned count, const AddRoutes& addRoutes);

    // The loop that also runs the listening socket, the signals and the sweep of client limits.
    boost::asio::io_context& first() { return loops_.front()->io; }
    // Every loop, as the listener hands connections to them.
    std::vector<http::ConnectionLoop> connectionLoops() const;

    // Runs every loop, each on a thread of its own (the first on the caller's), until stop().
    // Once a second each thread looks whether a burst of clients' memory has ended since it last
    // looked, and then gives back what its heap holds free.
    void run(const http::ClientLimits& limits);
    // Stops every loop; from any thread.
    void stop();

  private:
    struct Loop {
        explicit Loop(unsigned loops) : client(io, loops) {}
        // One thread runs it; its locking stays, as other loops' threads post to it (a request
        // let in by the memory budget, the end of a stop).
        boost::asio::io_context io{1};
        // A loop with nothing to do keeps running until stop().
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning =
            boost::asio::make_work_guard(io);
        outbound::OutboundClient client;
        http::Router router;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
};

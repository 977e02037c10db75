#pragma once
// A connection's client deadline and the watch that acts on it, kept in step: every step the
// connection reports moves the moment the watch drops the client.

#include "http/client_deadline.hpp"
#include "http/client_limits.hpp"

namespace http {

class ClientClock {
  public:
    using Clock = ClientDeadline::Clock;

    ClientClock(ClientLimits& limits, boost::asio::ip::tcp::socket& socket)
        : watch_(limits, socket) {}

    template <typename Step>
    void step(Step step) {
        step(deadline_);
        watch_.set(deadline_.deadline());
    }
    bool expired(Clock::time_point now) const { return deadline_.expired(now); }
    ClientLimits::Watch& watch() { return watch_; }

  private:
    ClientDeadline deadline_;
    ClientLimits::Watch watch_;
};

}  // namespace http

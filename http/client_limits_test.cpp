#include "http/client_limits.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

namespace http {
namespace {

using Clock = ClientLimits::Clock;
using std::chrono::seconds;

// A connected pair of sockets: the watched end and the client's end.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // True when the client's end sees the watched end shut down (end of stream).
    bool clientSeesEnd() const {
        char byte;
        return ::recv(fds[1], &byte, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(ClientLimits, DropsOnlyConnectionsPastTheirDeadline) {
    boost::asio::io_context io;
    auto& limits = boost::asio::use_service<ClientLimits>(io);
    const Clock::time_point t0 = Clock::now();
    SocketPair late, early, unlimited, stopped;
    ClientLimits::Watch lateWatch(limits, late.fds[0]);
    ClientLimits::Watch earlyWatch(limits, early.fds[0]);
    ClientLimits::Watch unlimitedWatch(limits, unlimited.fds[0]);
    ClientLimits::Watch stoppedWatch(limits, stopped.fds[0]);
    lateWatch.set(t0 + seconds(5));
    earlyWatch.set(t0 + seconds(50));
    unlimitedWatch.set(std::nullopt);
    stoppedWatch.set(t0);
    stoppedWatch.stop();

    EXPECT_EQ(limits.sweep(t0 + seconds(4)), 0u);
    EXPECT_FALSE(late.clientSeesEnd());
    EXPECT_EQ(limits.sweep(t0 + seconds(5)), 1u);
    EXPECT_TRUE(late.clientSeesEnd());
    EXPECT_FALSE(early.clientSeesEnd());
    EXPECT_FALSE(unlimited.clientSeesEnd());
    EXPECT_FALSE(stopped.clientSeesEnd());
    // Once dropped, a connection is not dropped again.
    EXPECT_EQ(limits.sweep(t0 + seconds(6)), 0u);
    EXPECT_EQ(limits.sweep(t0 + seconds(3600)), 1u);
    EXPECT_TRUE(early.clientSeesEnd());
    EXPECT_FALSE(unlimited.clientSeesEnd());
}

}  // namespace
}  // namespace http

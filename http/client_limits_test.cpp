#include "http/client_limits.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace http {
namespace {

using Clock = ClientLimits::Clock;
using std::chrono::seconds;

namespace asio = boost::asio;

// A connected pair of sockets: the watched end, as a connection's socket on `io`, and the client's
// end. Watching and shutting down act alike on any stream socket.
struct SocketPair {
    asio::ip::tcp::socket watched;
    int client = -1;
    explicit SocketPair(asio::io_context& io) : watched(io) {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        watched.assign(asio::ip::tcp::v4(), fds[0]);
        client = fds[1];
    }
    ~SocketPair() { ::close(client); }
    // True when the client's end sees the watched end shut down (end of stream).
    bool clientSeesEnd() const {
        char byte;
        return ::recv(client, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(ClientLimits, DropsOnlyConnectionsPastTheirDeadline) {
    ClientLimits limits;
    asio::io_context io;
    const Clock::time_point t0 = Clock::now();
    SocketPair late(io), early(io), unlimited(io), stopped(io);
    ClientLimits::Watch lateWatch(limits, late.watched);
    ClientLimits::Watch earlyWatch(limits, early.watched);
    ClientLimits::Watch unlimitedWatch(limits, unlimited.watched);
    ClientLimits::Watch stoppedWatch(limits, stopped.watched);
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

// A read of the watched end in the loop's reactor; its result once it has completed.
std::shared_ptr<std::optional<boost::system::error_code>> startRead(SocketPair& pair) {
    auto result = std::make_shared<std::optional<boost::system::error_code>>();
    static char byte;
    pair.watched.async_read_some(asio::buffer(&byte, 1), [result](boost::system::error_code ec,
                                                                  std::size_t) { *result = ec; });
    return result;
}

// True when the watched end can still read what the client sends (its reading side was not shut
// down).
bool stillReads(SocketPair& pair) {
    char byte;
    return ::send(pair.client, "x", 1, MSG_NOSIGNAL) == 1 &&
           ::recv(pair.watched.native_handle(), &byte, 1, MSG_DONTWAIT) == 1;
}

TEST(ClientLimits, AStopEndsOnTheirLoopTheWaitsOfIdleConnectionsOnlyAndReportsTheLastClose) {
    ClientLimits limits;
    asio::io_context io;
    SocketPair idle(io), arrived(io), taken(io), busy(io);
    for (int i = 0; i < 4; ++i) limits.opened();
    ClientLimits::Watch idleWatch(limits, idle.watched);
    ClientLimits::Watch arrivedWatch(limits, arrived.watched);
    ClientLimits::Watch takenWatch(limits, taken.watched);
    ClientLimits::Watch busyWatch(limits, busy.watched);
    // Waiting for its next request in the reactor, none of it come.
    idleWatch.waitingForRequest(true);
    auto idleRead = startRead(idle);
    // Waiting, but the first byte of its next request has come, unread yet.
    arrivedWatch.waitingForRequest(true);
    ASSERT_EQ(::send(arrived.client, "P", 1, 0), 1);
    // Waiting, and its loop has just read the first bytes of its next request: the connection has
    // not yet run to see them.
    takenWatch.waitingForRequest(true);
    ASSERT_TRUE(stillReads(taken));
    // In the middle of a request, reading its body.
    auto busyRead = startRead(busy);
    io.poll();

    int allClosed = 0;
    EXPECT_FALSE(limits.stopping());
    EXPECT_EQ(limits.stopServing([&] { ++allClosed; }), 2u);
    EXPECT_TRUE(limits.stopping());
    // The stop's own thread touches no socket: the waits end on their loop.
    EXPECT_FALSE(idleRead->has_value());
    io.poll();
    ASSERT_TRUE(idleRead->has_value());
    EXPECT_EQ(**idleRead, asio::error::operation_aborted);
    EXPECT_FALSE(busyRead->has_value());
    // The requests that came are read, and the rest of them (their bodies) can still be.
    char byte = 0;
    EXPECT_EQ(::recv(arrived.watched.native_handle(), &byte, 1, MSG_DONTWAIT), 1);
    EXPECT_TRUE(stillReads(arrived));
    EXPECT_TRUE(stillReads(taken));
    EXPECT_TRUE(stillReads(idle));
    EXPECT_FALSE(idle.clientSeesEnd());

    for (ClientLimits::Watch* watch : {&idleWatch, &arrivedWatch, &takenWatch}) {
        watch->stop();
        limits.closed();
        EXPECT_EQ(allClosed, 0);
    }
    busyWatch.stop();
    limits.closed();
    EXPECT_EQ(allClosed, 1);
}

TEST(ClientLimits, AStopWithNoConnectionOpenEndsAtOnce) {
    ClientLimits limits;
    limits.opened();
    limits.closed();
    int allClosed = 0;
    EXPECT_EQ(limits.stopServing([&] { ++allClosed; }), 0u);
    EXPECT_EQ(allClosed, 1);
}

TEST(ClientLimits, CuttingOffShutsEveryConnectionStillWatched) {
    ClientLimits limits;
    asio::io_context io;
    SocketPair unlimited(io), dueLater(io), stopped(io);
    ClientLimits::Watch unlimitedWatch(limits, unlimited.watched);
    ClientLimits::Watch dueLaterWatch(limits, dueLater.watched);
    ClientLimits::Watch stoppedWatch(limits, stopped.watched);
    dueLaterWatch.set(Clock::now() + seconds(3600));
    stoppedWatch.stop();
    EXPECT_EQ(limits.cutOff(), 2u);
    EXPECT_TRUE(unlimited.clientSeesEnd());
    EXPECT_TRUE(dueLater.clientSeesEnd());
    EXPECT_FALSE(stopped.clientSeesEnd());
}

TEST(ClientLimits, TheSweepCountsABurstOnceItsMemoryHasGoneBack) {
    ClientLimits limits;
    ASSERT_TRUE(limits.budget().tryTake(kBurstEndsAfter + 1000));
    limits.sweep(Clock::now());
    limits.budget().give(kBurstEndsAfter - 1);  // not yet a burst's worth
    limits.sweep(Clock::now());
    EXPECT_EQ(limits.bursts(), 0u);
    limits.budget().give(1);
    limits.sweep(Clock::now());
    EXPECT_EQ(limits.bursts(), 1u);
    limits.sweep(Clock::now());  // counted once
    EXPECT_EQ(limits.bursts(), 1u);
    limits.budget().give(1000);
}

}  // namespace
}  // namespace http

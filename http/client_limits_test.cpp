#include "http/client_limits.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
    ClientLimits limits;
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

// True when reading the watched end ends at once (its reading side was shut down).
bool readingEnded(const SocketPair& pair) {
    char byte;
    return ::recv(pair.fds[0], &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(ClientLimits, AStopShutsWaitingConnectionsAndReportsWhenTheLastOneCloses) {
    ClientLimits limits;
    SocketPair waiting, arrived, busy;
    limits.opened();
    limits.opened();
    limits.opened();
    ClientLimits::Watch waitingWatch(limits, waiting.fds[0]);
    ClientLimits::Watch arrivedWatch(limits, arrived.fds[0]);
    ClientLimits::Watch busyWatch(limits, busy.fds[0]);
    waitingWatch.waitingForRequest(true);
    // Waiting too, but the first byte of its next request has come, unread yet.
    arrivedWatch.waitingForRequest(true);
    ASSERT_EQ(::send(arrived.fds[1], "P", 1, 0), 1);
    busyWatch.waitingForRequest(true);
    busyWatch.waitingForRequest(false);

    int allClosed = 0;
    EXPECT_FALSE(limits.stopping());
    EXPECT_EQ(limits.stopServing([&] { ++allClosed; }), 2u);
    EXPECT_TRUE(limits.stopping());
    EXPECT_TRUE(readingEnded(waiting));
    EXPECT_FALSE(readingEnded(busy));
    // The request that came is read, and the rest of it (its body) can still be.
    char byte = 0;
    EXPECT_EQ(::recv(arrived.fds[0], &byte, 1, MSG_DONTWAIT), 1);
    EXPECT_FALSE(readingEnded(arrived));
    // Nothing is written to the client: a reply may still go out on a connection shut this way.
    EXPECT_FALSE(waiting.clientSeesEnd());

    for (ClientLimits::Watch* watch : {&waitingWatch, &arrivedWatch}) {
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
    SocketPair unlimited, dueLater, stopped;
    ClientLimits::Watch unlimitedWatch(limits, unlimited.fds[0]);
    ClientLimits::Watch dueLaterWatch(limits, dueLater.fds[0]);
    ClientLimits::Watch stoppedWatch(limits, stopped.fds[0]);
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

#include "http/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

namespace asio = boost::asio;

TEST(MemoryBudget, WaitersGetInInTheirOrderOnceThereIsRoom) {
    asio::io_context io;
    MemoryBudget budget(100);
    std::string order;
    auto holder = [&](char name, std::size_t bytes) -> asio::awaitable<void> {
        co_await budget.take(bytes);
        order += name;
    };
    ASSERT_TRUE(budget.tryTake(90));
    asio::co_spawn(io, holder('a', 50), asio::detached);
    asio::co_spawn(io, holder('b', 5), asio::detached);  // fits, but may not pass 'a'
    // poll, not run: a waiting coroutine keeps its io_context busy.
    io.poll();
    EXPECT_EQ(order, "");
    EXPECT_EQ(budget.waiting(), 2u);
    EXPECT_FALSE(budget.tryTake(1));  // nor may a newcomer

    budget.give(30);  // 40 free: still not enough for 'a'
    io.poll();
    EXPECT_EQ(order, "");

    budget.give(60);  // 100 free: 'a' then 'b'
    io.run();
    EXPECT_EQ(order, "ab");
    EXPECT_EQ(budget.available(), 45u);
    EXPECT_EQ(budget.waiting(), 0u);
    budget.give(55);
    EXPECT_EQ(budget.available(), 100u);
}

TEST(MemoryBudget, NeverLendsMoreThanItHasUnderLoad) {
    constexpr std::size_t kCapacity = 1000;
    constexpr int kHolders = 2000;
    asio::io_context io(2);
    MemoryBudget budget(kCapacity);
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> peak{0};
    std::atomic<int> finished{0};
    auto holder = [&](std::size_t bytes) -> asio::awaitable<void> {
        co_await budget.take(bytes);
        std::size_t now = held += bytes;
        std::size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Hold it across a trip through the scheduler, as a connection holds it across reads.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        held -= bytes;
        budget.give(bytes);
        ++finished;
    };
    for (int i = 0; i < kHolders; ++i)
        asio::co_spawn(io, holder(1 + static_cast<std::size_t>(i * 37) % 400), asio::detached);
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    EXPECT_EQ(finished.load(), kHolders);
    EXPECT_LE(peak.load(), kCapacity);
    EXPECT_EQ(budget.available(), kCapacity);
}

TEST(MemoryBudget, WaitersTooOldAreRefusedAndThoseBehindGetIn) {
    using std::chrono::seconds;
    asio::io_context io;
    MemoryBudget budget(100);
    std::string outcome;
    auto holder = [&](char name, std::size_t bytes) -> asio::awaitable<void> {
        bool granted = co_await budget.take(bytes);
        outcome += name;
        outcome += granted ? '+' : '-';
    };
    ASSERT_TRUE(budget.tryTake(60));
    asio::co_spawn(io, holder('a', 50), asio::detached);  // must wait: 40 free
    io.poll();
    const auto t = MemoryBudget::Clock::now();
    asio::co_spawn(io, holder('b', 30), asio::detached);  // would fit, but queues behind 'a'
    io.poll();
    EXPECT_EQ(outcome, "");

    // Neither holds anything, so there is nothing to refuse for a stall.
    EXPECT_EQ(budget.refuseWaiters(t, seconds(10), seconds(1)), 0u);
    EXPECT_EQ(budget.refuseWaiters(t + seconds(5), seconds(10), seconds(1)), 0u);
    EXPECT_EQ(budget.refuseWaiters(t + seconds(10), seconds(10), seconds(1)), 1u);
    io.poll();
    EXPECT_EQ(outcome, "a-b+");  // 'a' is refused at the limit, 'b' gets in
    EXPECT_EQ(budget.available(), 10u);
    EXPECT_EQ(budget.waiting(), 0u);

    // More than the whole budget is refused at once, and nothing is taken.
    io.restart();
    asio::co_spawn(io, holder('c', 101), asio::detached);
    io.poll();
    EXPECT_EQ(outcome, "a-b+c-");
    EXPECT_EQ(budget.available(), 10u);
}

TEST(MemoryBudget, AStallIsBrokenByRefusingTheYoungestWaitersThatHold) {
    using std::chrono::seconds;
    asio::io_context io;
    MemoryBudget budget(100);
    std::string outcome;
    // Each holder holds `held` and waits for `more`; a refused one gives back what it held.
    auto holder = [&](char name, std::size_t held, std::size_t more) -> asio::awaitable<void> {
        bool granted = co_await budget.take(more, held);
        outcome += name;
        outcome += granted ? '+' : '-';
        if (!granted) budget.give(held);
    };
    // Four uploads hold 25 each, all of the budget, and each waits for 20 more.
    ASSERT_TRUE(budget.tryTake(100));
    asio::co_spawn(io, holder('a', 25, 20), asio::detached);
    asio::co_spawn(io, holder('b', 25, 20), asio::detached);
    asio::co_spawn(io, holder('c', 25, 20), asio::detached);
    asio::co_spawn(io, holder('d', 25, 20), asio::detached);
    asio::co_spawn(io, holder('e', 0, 5), asio::detached);  // a new client, holding nothing
    io.poll();
    const auto t = MemoryBudget::Clock::now();
    EXPECT_EQ(budget.refuseWaiters(t, seconds(10), seconds(1)), 0u);  // not stalled yet
    // Stalled: 'd', the youngest that holds something, is enough to let 'a' in; 'e' stays.
    EXPECT_EQ(budget.refuseWaiters(t + seconds(1), seconds(10), seconds(1)), 1u);
    io.poll();
    EXPECT_EQ(outcome, "d-a+");
    EXPECT_EQ(budget.waiting(), 3u);
    budget.dropWaiters();
}

TEST(MemoryBudget, DroppedWaitersAreDestroyedNotResumed) {
    MemoryBudget budget(10);
    bool resumed = false;
    auto destroyed = std::make_shared<int>(0);
    {
        asio::io_context io;
        ASSERT_TRUE(budget.tryTake(10));
        auto waiter = [&](std::shared_ptr<int> /*heldByTheFrame*/) -> asio::awaitable<void> {
            co_await budget.take(5);
            resumed = true;
        };
        asio::co_spawn(io, waiter(destroyed), asio::detached);
        io.poll();
        EXPECT_EQ(destroyed.use_count(), 2);  // the waiting coroutine holds a copy
        budget.dropWaiters();
        io.poll();  // the coroutine's frame is destroyed on its own executor
        EXPECT_EQ(destroyed.use_count(), 1);
    }
    EXPECT_FALSE(resumed);
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace http

#pragma once
// A fixed amount of memory shared by many holders. A holder takes bytes before it allocates them
// and gives them back when it frees them; one that cannot have them yet waits, first come first
// served, without holding a thread, and is refused once it has waited too long. Holders that wait
// while holding can stall each other (uploads that together outgrow the budget, each part-read):
// then the youngest waiters that hold something are refused first, so that what they give back
// lets the oldest go on. Safe to use from any thread.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace http {

class MemoryBudget {
  public:
    using Clock = std::chrono::steady_clock;

    explicit MemoryBudget(std::size_t capacity) : capacity_(capacity), free_(capacity) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes `bytes` now if they are free and nobody waits before; false otherwise.
    bool tryTake(std::size_t bytes);
    // Takes `bytes`, waiting until others have given back enough; false when the wait was ended
    // by refuseWaiters() (or `bytes` exceeds the capacity) and nothing was taken. `holding` is
    // what the taker holds already, and gives back if it is refused.
    boost::asio::awaitable<bool> take(std::size_t bytes, std::size_t holding = 0);
    // Gives back bytes taken earlier, and lets waiters in, in their order, while they fit.
    void give(std::size_t bytes);
    // Refuses every waiter that has waited `limit` by `now`; and when the first waiter has waited
    // `stall` without getting in, the youngest waiters holding something, until what they hold
    // would let it in. Returns how many were refused.
    std::size_t refuseWaiters(Clock::time_point now, Clock::duration limit, Clock::duration stall);

    std::size_t capacity() const { return capacity_; }
    std::size_t available() const;
    std::size_t waiting() const;
    // Drops every waiter without resuming it (its coroutine is destroyed): for the end of the
    // event loop the waiters run on.
    void dropWaiters();

  private:
    struct Waiter {
        std::size_t bytes;
        std::size_t holding;
        Clock::time_point since;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void(bool)> resume;
    };
    static void resume(Waiter& waiter, bool granted);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t free_;
    // A list: a waiter refused from the middle leaves the others in place (a handler cannot be
    // moved from one element to another).
    std::list<Waiter> waiters_;
};

}  // namespace http

#pragma once
// A fixed amount of memory shared by many holders. A holder takes bytes before it allocates them
// and gives them back when it frees them; one that cannot have them yet waits, first come first
// served, without holding a thread. Safe to use from any thread.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>

namespace http {

class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t capacity) : capacity_(capacity), free_(capacity) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes `bytes` now if they are free and nobody waits before; false otherwise.
    bool tryTake(std::size_t bytes);
    // Takes `bytes`, waiting until others have given back enough. `bytes` must not exceed the
    // capacity.
    boost::asio::awaitable<void> take(std::size_t bytes);
    // Gives back bytes taken earlier, and lets waiters in, in their order, while they fit.
    void give(std::size_t bytes);

    std::size_t capacity() const { return capacity_; }
    std::size_t available() const;
    std::size_t waiting() const;
    // Drops every waiter without resuming it (its coroutine is destroyed): for the end of the
    // event loop the waiters run on.
    void dropWaiters();

  private:
    struct Waiter {
        std::size_t bytes;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> resume;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t free_;
    std::deque<Waiter> waiters_;
};

}  // namespace http

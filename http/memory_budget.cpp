#include "http/memory_budget.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <utility>
#include <vector>

namespace http {

namespace asio = boost::asio;

bool MemoryBudget::tryTake(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || free_ < bytes) return false;
    free_ -= bytes;
    return true;
}

asio::awaitable<void> MemoryBudget::take(std::size_t bytes) {
    assert(bytes <= capacity_);
    if (tryTake(bytes)) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, bytes](auto handler) {
            std::unique_lock lock(mutex_);
            // Given back between the first try and now: no need to queue.
            auto executor = asio::get_associated_executor(handler);
            if (waiters_.empty() && free_ >= bytes) {
                free_ -= bytes;
                lock.unlock();
                asio::post(executor, std::move(handler));
                return;
            }
            waiters_.push_back(Waiter{bytes, std::move(executor), std::move(handler)});
        },
        asio::use_awaitable);
}

void MemoryBudget::give(std::size_t bytes) {
    std::vector<Waiter> admitted;
    {
        std::lock_guard lock(mutex_);
        free_ += bytes;
        assert(free_ <= capacity_);
        while (!waiters_.empty() && waiters_.front().bytes <= free_) {
            free_ -= waiters_.front().bytes;
            admitted.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
        }
    }
    // Each waiter resumes on its own executor, never inside this call.
    for (auto& waiter : admitted)
        asio::post(waiter.executor, [resume = std::move(waiter.resume)]() mutable { resume(); });
}

std::size_t MemoryBudget::available() const {
    std::lock_guard lock(mutex_);
    return free_;
}

std::size_t MemoryBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void MemoryBudget::dropWaiters() {
    std::deque<Waiter> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(waiters_);
    }
}

}  // namespace http

#include "http/memory_budget.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <iterator>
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

asio::awaitable<bool> MemoryBudget::take(std::size_t bytes, std::size_t holding) {
    if (bytes > capacity_) co_return false;
    if (tryTake(bytes)) co_return true;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, bytes, holding](auto handler) {
            std::unique_lock lock(mutex_);
            // Given back between the first try and now: no need to queue.
            auto executor = asio::get_associated_executor(handler);
            if (waiters_.empty() && free_ >= bytes) {
                free_ -= bytes;
                lock.unlock();
                asio::post(executor, asio::append(std::move(handler), true));
                return;
            }
            waiters_.push_back(
                Waiter{bytes, holding, Clock::now(), std::move(executor), std::move(handler)});
        },
        asio::use_awaitable);
}

void MemoryBudget::resume(Waiter& waiter, bool granted) {
    // Each waiter resumes on its own executor, never inside the call that lets it go.
    asio::post(waiter.executor, asio::append(std::move(waiter.resume), granted));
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
    for (auto& waiter : admitted) resume(waiter, true);
}

std::size_t MemoryBudget::refuseWaiters(Clock::time_point now, Clock::duration limit,
                                        Clock::duration stall) {
    std::vector<Waiter> refused;
    std::vector<Waiter> admitted;
    {
        std::lock_guard lock(mutex_);
        // Waiters queue in the order they came, so the ones too old are at the front.
        while (!waiters_.empty() && now - waiters_.front().since >= limit) {
            refused.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
        }
        // Those behind them may fit now that the front is gone.
        while (!waiters_.empty() && waiters_.front().bytes <= free_) {
            free_ -= waiters_.front().bytes;
            admitted.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
        }
        if (!waiters_.empty() && now - waiters_.front().since >= stall) {
            std::size_t freed = free_;
            for (auto at = std::prev(waiters_.end());
                 at != waiters_.begin() && freed < waiters_.front().bytes;) {
                auto victim = at--;
                if (victim->holding == 0) continue;
                freed += victim->holding;
                refused.push_back(std::move(*victim));
                waiters_.erase(victim);  // a list: the other waiters stay where they are
            }
        }
    }
    for (auto& waiter : refused) resume(waiter, false);
    for (auto& waiter : admitted) resume(waiter, true);
    return refused.size();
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
    std::list<Waiter> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(waiters_);
    }
}

}  // namespace http

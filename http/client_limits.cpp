#include "http/client_limits.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace http {

namespace asio = boost::asio;

bool unreadBytesQueued(int fd) {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

ClientLimits::Watch::Watch(ClientLimits& limits, asio::ip::tcp::socket& socket)
    : limits_(limits), socket_(socket), fd_(socket.native_handle()) {
    limits_.link(*this);
}

void ClientLimits::Watch::set(std::optional<Clock::time_point> deadline) {
    deadline_.store(deadline ? deadline->time_since_epoch().count() : kNone,
                    std::memory_order_relaxed);
}

void ClientLimits::Watch::stop() {
    if (!linked_) return;
    limits_.unlink(*this);
    linked_ = false;
}

void ClientLimits::link(Watch& watch) {
    std::lock_guard lock(mutex_);
    watch.next_ = first_;
    if (first_) first_->prev_ = &watch;
    first_ = &watch;
}

void ClientLimits::unlink(Watch& watch) {
    std::lock_guard lock(mutex_);
    if (watch.prev_) watch.prev_->next_ = watch.next_;
    if (watch.next_) watch.next_->prev_ = watch.prev_;
    if (first_ == &watch) first_ = watch.next_;
}

template <typename Chosen>
std::size_t ClientLimits::shutDownEach(Chosen chosen) {
    std::size_t shut = 0;
    std::lock_guard lock(mutex_);
    for (Watch* watch = first_; watch; watch = watch->next_) {
        if (!chosen(*watch)) continue;
        // The connection may be inside a read or write on another thread: shutting the socket
        // down is safe beside it (unlike touching the socket object) and ends that operation.
        // The descriptor cannot have been closed and reused meanwhile: a connection stops its
        // watch, under this lock, before it closes the socket.
        ::shutdown(watch->fd_, SHUT_RDWR);
        ++shut;
    }
    return shut;
}

std::size_t ClientLimits::sweep(Clock::time_point now) {
    budget_.refuseWaiters(now, kBudgetWaitLimit, kBudgetStall);
    noteBurstEnd();
    const Clock::rep due = now.time_since_epoch().count();
    return shutDownEach([due](Watch& watch) {
        if (watch.deadline_.load(std::memory_order_relaxed) > due) return false;
        // Dropped once, not again.
        watch.deadline_.store(Watch::kNone, std::memory_order_relaxed);
        return true;
    });
}

std::size_t ClientLimits::cutOff() {
    return shutDownEach([](Watch&) { return true; });
}

void ClientLimits::noteBurstEnd() {
    const std::size_t inUse = budget_.capacity() - budget_.available();
    peakInUse_ = std::max(peakInUse_, inUse);
    if (peakInUse_ - inUse < kBurstEndsAfter) return;
    peakInUse_ = inUse;
    bursts_.fetch_add(1, std::memory_order_relaxed);
}

void ClientLimits::opened() {
    std::lock_guard lock(mutex_);
    ++open_;
}

void ClientLimits::closed() {
    std::function<void()> lastClosed;
    {
        std::lock_guard lock(mutex_);
        --open_;
        if (open_ == 0 && stopping_.load()) lastClosed = std::move(whenAllClosed_);
    }
    if (lastClosed) lastClosed();
}

namespace {

const asio::execution_context& loopOf(const asio::any_io_executor& executor) {
    return asio::query(executor, asio::execution::context);
}

}  // namespace

std::size_t ClientLimits::stopServing(std::function<void()> whenAllClosed) {
    std::function<void()> noneOpen;
    std::size_t waiting = 0;
    std::size_t open = 0;
    std::vector<asio::any_io_executor> loops;  // one executor of each loop with a wait to end
    {
        std::lock_guard lock(mutex_);
        // A connection marks itself waiting before it looks at this flag, and the flag is set
        // before the marks are read: either the connection sees the stop or the stop sees it.
        stopping_.store(true);
        for (Watch* watch = first_; watch; watch = watch->next_) {
            if (!watch->waiting_.load()) continue;
            // Its request came before the stop, unread yet: it is served, body and all.
            if (unreadBytesQueued(watch->fd_)) continue;
            ++waiting;
            auto executor = watch->socket_.get_executor();
            if (std::none_of(loops.begin(), loops.end(), [&executor](const auto& known) {
                    return &loopOf(known) == &loopOf(executor);
                }))
                loops.push_back(std::move(executor));
        }
        open = open_;
        if (open_ == 0) {
            noneOpen = std::move(whenAllClosed);
        } else {
            whenAllClosed_ = std::move(whenAllClosed);
        }
    }
    for (const auto& executor : loops) {
        asio::post(executor, [this, &loop = loopOf(executor)] { endWaitsOn(loop); });
    }
    if (noneOpen) noneOpen();
    return open > waiting ? open - waiting : 0;
}

void ClientLimits::endWaitsOn(const asio::execution_context& loop) {
    std::lock_guard lock(mutex_);
    for (Watch* watch = first_; watch; watch = watch->next_) {
        if (&loopOf(watch->socket_.get_executor()) != &loop || !watch->waiting_.load()) continue;
        if (unreadBytesQueued(watch->fd_)) continue;
        // Only a read still waiting in the loop's reactor is cancelled, and the connection then
        // closes without a reply. The socket object is its loop's alone: hence this runs there.
        boost::system::error_code ignored;
        watch->socket_.cancel(ignored);
    }
}

namespace {

asio::awaitable<void> sweepEverySecond(ClientLimits& limits) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        limits.sweep(ClientLimits::Clock::now());
    }
}

}  // namespace

void ClientLimits::startSweeping(const asio::any_io_executor& executor) {
    asio::co_spawn(executor, sweepEverySecond(*this), asio::detached);
}

}  // namespace http

#pragma once
// What every connection of the process shares, whatever event loop serves it: the memory budget
// that clients' requests draw from, the watch that drops clients whose time is up, and the count
// of open connections that a graceful stop waits for. Safe to use from any thread. It must
// outlive every connection and every event loop, and let go of the requests waiting on the
// budget (dropWaiters) before the loops they run on are destroyed.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "http/memory_budget.hpp"

namespace http {

// What clients' requests may make the process hold in all: each connection's read buffer, the
// heads, the bodies, and what a handler builds from a request until its reply is written.
inline constexpr std::size_t kClientMemoryBudget = std::size_t{384} << 20;
// The longest a request waits for room in the budget before it is refused (503).
inline constexpr std::chrono::seconds kBudgetWaitLimit{10};
// When the first request waiting for room has waited this long, the budget is stalled by
// requests that hold part of it and wait for more: the youngest of them are refused first.
inline constexpr std::chrono::seconds kBudgetStall{1};
// Once this much of the budget has come back since its last peak, a burst has ended: the io
// threads give their free memory back to the system (an idle thread's allocator would keep it).
inline constexpr std::size_t kBurstEndsAfter = std::size_t{32} << 20;

// Whether bytes have arrived on the socket that have not been read yet: a connection waiting for
// its next request with some of it there is not idle.
bool unreadBytesQueued(int fd);

class ClientLimits {
  public:
    using Clock = std::chrono::steady_clock;

    ClientLimits() = default;
    ClientLimits(const ClientLimits&) = delete;
    ClientLimits& operator=(const ClientLimits&) = delete;

    MemoryBudget& budget() { return budget_; }

    // One connection's socket under watch, from construction until stop() (which must come
    // before the socket is closed: the sweep may shut the descriptor down until then).
    class Watch {
      public:
        Watch(ClientLimits& limits, boost::asio::ip::tcp::socket& socket);
        ~Watch() { stop(); }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        // The moment the client has had its time, or none while no limit runs.
        void set(std::optional<Clock::time_point> deadline);
        // Whether the connection waits for its next request with none of it read: a graceful
        // stop cancels that wait, on the connection's own loop, unless the request has begun to
        // arrive.
        void waitingForRequest(bool waiting) { waiting_.store(waiting); }
        void stop();

      private:
        friend class ClientLimits;
        static constexpr Clock::rep kNone = Clock::duration::max().count();

        ClientLimits& limits_;
        // Touched only on the connection's loop, apart from its executor, which never changes.
        boost::asio::ip::tcp::socket& socket_;
        const int fd_;
        std::atomic<Clock::rep> deadline_{kNone};
        std::atomic<bool> waiting_{false};
        bool linked_ = true;
        Watch* prev_ = nullptr;
        Watch* next_ = nullptr;
    };

    // Shuts down the socket of every watched connection whose deadline has passed, which ends
    // the read or write it waits in, refuses the requests that have waited for the budget past
    // its wait limit, and counts a burst that has ended. Returns how many connections were shut.
    std::size_t sweep(Clock::time_point now);
    // Shuts down the socket of every connection still open: the end of a graceful stop that ran
    // out of time. Returns how many.
    std::size_t cutOff();
    // Sweeps once a second on `executor` from now on.
    void startSweeping(const boost::asio::any_io_executor& executor);
    // Destroys the requests waiting for the budget, unresumed: for the end of the event loops,
    // once they have stopped and before they are destroyed.
    void dropWaiters() { budget_.dropWaiters(); }

    // A connection from its accept until its socket is closed.
    void opened();
    void closed();

    // Begins a graceful stop: connections waiting for their next request, with none of it
    // arrived, have that wait cancelled on their own loops, and every other one closes after its
    // reply. `whenAllClosed` runs once no connection is open (at once when none is). Returns how
    // many connections were in the middle of a request.
    std::size_t stopServing(std::function<void()> whenAllClosed);
    // True from the start of a graceful stop on: a connection that sees it keeps no client alive.
    bool stopping() const { return stopping_.load(); }
    // How many bursts of clients' memory have ended: changes when the io threads should give
    // their free memory back.
    std::uint64_t bursts() const { return bursts_.load(std::memory_order_relaxed); }

  private:
    void link(Watch& watch);
    void unlink(Watch& watch);
    // Shuts down the socket of every watched connection that `chosen(watch)` picks; how many.
    template <typename Chosen>
    std::size_t shutDownEach(Chosen chosen);

    // On `loop`'s thread: cancels the read of each of its connections still waiting for a
    // request with none of it arrived. There, unlike from another thread, a read that has taken a
    // request's bytes from the socket cannot be mistaken for one still waiting: the cancel leaves
    // it to complete.
    void endWaitsOn(const boost::asio::execution_context& loop);
    void noteBurstEnd();

    MemoryBudget budget_{kClientMemoryBudget};
    std::size_t peakInUse_ = 0;  // of the budget, since the last burst ended
    std::atomic<std::uint64_t> bursts_{0};
    std::mutex mutex_;
    Watch* first_ = nullptr;
    std::size_t open_ = 0;
    std::atomic<bool> stopping_{false};
    std::function<void()> whenAllClosed_;
};

}  // namespace http

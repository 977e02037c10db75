#include "server/event_loops.hpp"

#include <chrono>
#include <thread>

#include "server/allocator.hpp"

namespace {

void runGivingMemoryBack(boost::asio::io_context& io, const http::ClientLimits& limits) {
    std::uint64_t seen = limits.bursts();
    while (!io.stopped()) {
        io.run_for(std::chrono::seconds(1));
        if (const std::uint64_t bursts = limits.bursts(); bursts != seen) {
            seen = bursts;
            allocator::giveBackFreeMemory();
        }
    }
}

}  // namespace

EventLoops::EventLoops(unsigned count, const AddRoutes& addRoutes) {
    count = std::max(1u, count);
    for (unsigned i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>(count));
        addRoutes(loops_.back()->router, loops_.back()->client);
    }
}

std::vector<http::ConnectionLoop> EventLoops::connectionLoops() const {
    std::vector<http::ConnectionLoop> loops;
    for (const auto& loop : loops_) loops.push_back({loop->io.get_executor(), loop->router});
    return loops;
}

void EventLoops::run(const http::ClientLimits& limits) {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i)
        threads.emplace_back([&io = loops_[i]->io, &limits] { runGivingMemoryBack(io, limits); });
    runGivingMemoryBack(first(), limits);
    for (auto& thread : threads) thread.join();
}

void EventLoops::stop() {
    for (const auto& loop : loops_) loop->io.stop();
}

// The gateway's entry: read the configuration, set up the routes, print the banner, serve.

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "config/config.hpp"
#include "fileserver/static_root.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "naming/endpoint.hpp"
#include "outbound/client.hpp"

namespace {

constexpr std::uint16_t kPort = 8099;
constexpr std::string_view kBanner =
    "\u262F\uFE0F  Naming Gateway \u00B7 "
    "\u9AD8\u5E76\u53D1\u7F51\u5173\u670D\u52A1\u8FD0\u884C\u4E2D"
    ": http://localhost:8099\n";

// Every held request and its upstream transfer cost descriptors: allow as many as the system lets
// this process have.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Big buffers (a peer's reply up to the client's cap, a header or body near its limit) go back to
// the system when freed. The allocator's adaptive threshold would otherwise keep serving them
// from the heap of whichever thread used them, and the process would hold a peak per thread.
void returnBigBuffersToTheSystem() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// The first SIGTERM or SIGINT stops the gateway gracefully: no new connections, every running
// request answered, then the io threads return. A second one ends the process at once, the way
// the signal would have without this.
void stopOnSignals(boost::asio::signal_set& signals, http::Listener& listener,
                   boost::asio::io_context& io) {
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        listener.stop(
            [signal](std::size_t running) {
                common::logLine("[SHUTDOWN] " + signalName(signal) +
                                " received: listener closed, " + std::to_string(running) +
                                " requests still running\n");
            },
            [&io] { io.stop(); });
        signals.async_wait([](const boost::system::error_code& ec, int again) {
            if (ec) return;
            common::logLine("[SHUTDOWN] " + signalName(again) +
                            " received again: exiting at once\n");
            std::signal(again, SIG_DFL);
            std::raise(again);
        });
    });
}

}  // namespace

int main() {
    // A peer's behaviour never ends the process: a write to a socket its client has reset (a
    // file sent with sendfile, a TLS record written by the outbound library) fails with EPIPE
    // instead of raising SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // One malloc arena for all io threads: per-thread arenas each keep their own freed memory,
    // which with thousands of requests held at once costs a third more peak memory, while the
    // small blocks that dominate come from the per-thread caches without taking the arena's lock.
    ::mallopt(M_ARENA_MAX, 1);
    raiseOpenFileLimit();
    returnBigBuffersToTheSystem();
    const config::Config config = config::loadConfig();

    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    boost::asio::io_context io(static_cast<int>(threads));
    outbound::OutboundClient client(io);

    http::Router router;
    router.add("/", http::fileserver::staticRoot(".", config.file));
    naming::registerNamingEndpoint(router, config, client);

    common::logLine(kBanner);

    std::string failure;
    auto onListenerFailed = [&](std::string error) {
        failure = std::move(error);
        io.stop();
    };
    http::Listener listener(io);
    failure = listener.start(router, kPort, onListenerFailed);
    if (failure.empty()) {
        boost::asio::signal_set signals(io, SIGTERM, SIGINT);
        stopOnSignals(signals, listener, io);
        std::vector<std::thread> workers;
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
        io.run();
        for (auto& worker : workers) worker.join();
        if (failure.empty()) {
            common::logLine("[SHUTDOWN] Every request answered; exiting\n");
            return 0;
        }
    }
    common::logLine("Error starting server: " + failure + "\n");
    return 0;
}

// The gateway's entry: read the configuration, set up the routes, print the banner, serve.

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "config/config.hpp"
#include "fileserver/static_root.hpp"
#include "http/client_limits.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "naming/endpoint.hpp"
#include "outbound/client.hpp"
#include "server/allocator.hpp"
#include "server/event_loops.hpp"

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

// A stop gives the requests it finds this long: the longest a naming request waits on its peers
// (10 s retrieval, 15 s DeepSeek, 20 s Gemini) and a short grace for writing the replies. Then
// what still holds a connection (a client sending or reading very slowly) is cut off, and a
// second later the process exits whatever is left.
constexpr std::chrono::seconds kStopLimit{50};
constexpr std::chrono::seconds kAfterCutOff{1};

std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Ends a stop that has not finished within kStopLimit.
void cutOffAfterStopLimit(boost::asio::steady_timer& timer, http::ClientLimits& limits,
                          EventLoops& loops, std::size_t& cutOff) {
    timer.expires_after(kStopLimit);
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        cutOff = limits.cutOff();
        common::logLine("[SHUTDOWN] Stop limit of " + std::to_string(kStopLimit.count()) +
                        " s reached; connections cut off: " + std::to_string(cutOff) + "\n");
        timer.expires_after(kAfterCutOff);
        timer.async_wait([&loops](const boost::system::error_code& ec) {
            if (!ec) loops.stop();
        });
    });
}

// The first SIGTERM or SIGINT stops the gateway gracefully: no new connections, every running
// request answered, then the io threads return; within kStopLimit, or what is left is cut off. A
// second signal ends the process at once, the way the signal would have without this.
void stopOnSignals(boost::asio::signal_set& signals, http::Listener& listener,
                   http::ClientLimits& limits, EventLoops& loops,
                   boost::asio::steady_timer& stopLimit, std::size_t& cutOff) {
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        listener.stop(
            [signal](std::size_t running) {
                common::logLine("[SHUTDOWN] " + signalName(signal) +
                                " received: listener closed, " + std::to_string(running) +
                                " requests still running\n");
            },
            [&loops] { loops.stop(); });
        cutOffAfterStopLimit(stopLimit, limits, loops, cutOff);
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
    allocator::configure();
    raiseOpenFileLimit();
    const config::Config config = config::loadConfig();

    // Shared by every connection of every loop; outlives them all.
    http::ClientLimits limits;
    EventLoops loops(std::thread::hardware_concurrency(),
                     [&config](http::Router& router, outbound::OutboundClient& client) {
                         router.add("/", fileserver::staticRoot(".", config.file));
                         naming::registerNamingEndpoint(router, config,
                                                        outbound::peerCallThrough(client));
                     });

    common::logLine(kBanner);

    std::string failure;
    auto onListenerFailed = [&](std::string error) {
        failure = std::move(error);
        loops.stop();
    };
    http::Listener listener(loops.first(), loops.connectionLoops(), limits);
    failure = listener.start(kPort, onListenerFailed);
    if (failure.empty()) {
        boost::asio::signal_set signals(loops.first(), SIGTERM, SIGINT);
        boost::asio::steady_timer stopLimit(loops.first());
        std::size_t cutOff = 0;
        stopOnSignals(signals, listener, limits, loops, stopLimit, cutOff);
        loops.run(limits);
        // What still waits for the budget goes while its loop can destroy it.
        limits.dropWaiters();
        if (failure.empty()) {
            common::logLine(
                cutOff == 0
                    ? std::string("[SHUTDOWN] Every request answered; exiting\n")
                    : "[SHUTDOWN] Exiting; connections cut off: " + std::to_string(cutOff) + "\n");
            return 0;
        }
    }
    common::logLine("Error starting server: " + failure + "\n");
    return 0;
}

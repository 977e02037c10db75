#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <memory>

#include "http/client_limits.hpp"
#include "http/connection.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string describe(std::uint16_t port, std::string_view op, const boost::system::error_code& ec) {
    std::string reason = ec.message();
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return "listen tcp :" + std::to_string(port) + ": " + std::string(op) + ": " + reason;
}

// Errors after which accepting can go on once the system has breathed (descriptors or memory
// running out, a client gone before it was accepted).
bool isTemporary(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
           ec.value() == EPERM || ec.value() == EINTR;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, const Router& router,
                                 ClientLimits& limits, std::uint16_t port,
                                 std::function<void(std::string)> onFailed) {
    auto useTuple = asio::as_tuple(asio::use_awaitable);
    auto executor = acceptor->get_executor();
    std::chrono::milliseconds backoff{0};
    for (;;) {
        // No strand: a connection is one coroutine with at most one operation pending, so its
        // handlers never run at the same time, and the strand's locking and executor copies
        // are a measurable share of a small request.
        tcp::socket socket(executor);
        auto [ec] = co_await acceptor->async_accept(socket, useTuple);
        if (ec) {
            if (!isTemporary(ec)) {
                onFailed(describe(port, "accept", ec));
                co_return;
            }
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            asio::steady_timer timer(executor, backoff);
            co_await timer.async_wait(useTuple);
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        auto connectionExecutor = socket.get_executor();
        asio::co_spawn(connectionExecutor, serveConnection(std::move(socket), router, limits),
                       asio::detached);
    }
}

}  // namespace

std::string startServer(asio::io_context& io, const Router& router, std::uint16_t port,
                        std::function<void(std::string)> onListenerFailed) {
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    boost::system::error_code ec;
    // One dual-stack socket serves IPv6 and IPv4; a host without IPv6 gets an IPv4 socket.
    tcp::endpoint endpoint(tcp::v6(), port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor->set_option(asio::ip::v6_only(false), ec);
    } else {
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor->open(endpoint.protocol(), ec);
    }
    if (ec) return describe(port, "socket", ec);
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return describe(port, "bind", ec);
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return describe(port, "listen", ec);
    // Shared by every connection; lives as long as the io_context.
    auto& limits = asio::use_service<ClientLimits>(io);
    limits.startSweeping(io.get_executor());
    asio::co_spawn(io, acceptLoop(acceptor, router, limits, port, std::move(onListenerFailed)),
                   asio::detached);
    return {};
}

}  // namespace http

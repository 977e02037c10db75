#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <utility>

#include "http/client_limits.hpp"
#include "http/connection.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Touched only on the listener's strand.
struct Listener::State {
    explicit State(asio::strand<asio::io_context::executor_type> strand) : acceptor(strand) {}
    tcp::acceptor acceptor;
    bool stopping = false;
    // Runs once the socket is closed.
    std::function<void()> whenClosed;
};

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

void serve(tcp::socket socket, const Router& router, ClientLimits& limits) {
    // No strand: a connection is one coroutine with at most one operation pending, so its
    // handlers never run at the same time, and the strand's locking and executor copies are a
    // measurable share of a small request.
    limits.opened();
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), router, limits), asio::detached);
}

// Takes the connections already queued in the listening socket (their clients may have sent a
// request: closing the socket would reset them), then closes it.
void closeListener(Listener::State& state, const Router& router, ClientLimits& limits,
                   asio::io_context::executor_type io) {
    boost::system::error_code ec;
    state.acceptor.non_blocking(true, ec);
    for (;;) {
        tcp::socket socket(io);
        state.acceptor.accept(socket, ec);
        if (ec == asio::error::connection_aborted) continue;
        if (ec) break;
        serve(std::move(socket), router, limits);
    }
    state.acceptor.close(ec);
    if (state.whenClosed) std::exchange(state.whenClosed, {})();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener::State> state, const Router& router,
                                 ClientLimits& limits, asio::io_context::executor_type io,
                                 std::uint16_t port, std::function<void(std::string)> onFailed) {
    auto useTuple = asio::as_tuple(asio::use_awaitable);
    std::chrono::milliseconds backoff{0};
    while (!state->stopping) {
        tcp::socket socket(io);
        auto [ec] = co_await state->acceptor.async_accept(socket, useTuple);
        if (!ec) {
            backoff = std::chrono::milliseconds(0);
            serve(std::move(socket), router, limits);
            continue;
        }
        if (state->stopping) break;
        if (!isTemporary(ec)) {
            boost::system::error_code ignored;
            state->acceptor.close(ignored);
            onFailed(describe(port, "accept", ec));
            co_return;
        }
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
        co_await timer.async_wait(useTuple);
    }
    closeListener(*state, router, limits, io);
}

}  // namespace

Listener::Listener(asio::io_context& io)
    : io_(io), strand_(asio::make_strand(io)), state_(std::make_shared<State>(strand_)) {}

std::string Listener::start(const Router& router, std::uint16_t port,
                            std::function<void(std::string)> onFailed) {
    tcp::acceptor& acceptor = state_->acceptor;
    boost::system::error_code ec;
    // One dual-stack socket serves IPv6 and IPv4; a host without IPv6 gets an IPv4 socket.
    tcp::endpoint endpoint(tcp::v6(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    } else {
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return describe(port, "socket", ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return describe(port, "bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return describe(port, "listen", ec);
    // Shared by every connection; lives as long as the io_context.
    auto& limits = asio::use_service<ClientLimits>(io_);
    limits.startSweeping(io_.get_executor());
    asio::co_spawn(
        strand_, acceptLoop(state_, router, limits, io_.get_executor(), port, std::move(onFailed)),
        asio::detached);
    return {};
}

void Listener::stop(std::function<void(std::size_t)> begun, std::function<void()> ended) {
    auto& limits = asio::use_service<ClientLimits>(io_);
    asio::post(strand_, [state = state_, &limits, begun = std::move(begun),
                         ended = std::move(ended)]() mutable {
        state->stopping = true;
        state->whenClosed = [&limits, begun = std::move(begun), ended = std::move(ended)] {
            begun(limits.stopServing(ended));
        };
        boost::system::error_code ignored;
        // The accept loop wakes with operation_aborted and closes the socket; a loop that already
        // ended (accepting failed for good) left it closed.
        if (state->acceptor.is_open()) {
            state->acceptor.cancel(ignored);
        } else {
            std::exchange(state->whenClosed, {})();
        }
    });
}

std::size_t Listener::cutOff() { return asio::use_service<ClientLimits>(io_).cutOff(); }

}  // namespace http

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
#include <limits>
#include <utility>

#include "http/client_limits.hpp"
#include "http/connection.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Touched only on the accept loop's thread.
struct Listener::State {
    State(asio::io_context& acceptLoop, std::vector<ConnectionLoop> loops, ClientLimits& limits)
        : acceptor(acceptLoop), loops(std::move(loops)), limits(limits) {}
    tcp::acceptor acceptor;
    const std::vector<ConnectionLoop> loops;
    ClientLimits& limits;
    std::size_t nextLoop = 0;
    bool stopping = false;
    // Runs once the socket is closed.
    std::function<void()> whenClosed;

    // The loop the next connection goes to: each in turn, so that every loop gets as many.
    const ConnectionLoop& nextLoopToServe() const { return loops[nextLoop]; }
    void handedOut() { nextLoop = (nextLoop + 1) % loops.size(); }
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

// Serves a connection accepted into `loop`. No strand: a connection is one coroutine with at
// most one operation pending, on a loop one thread runs.
void serve(tcp::socket socket, const ConnectionLoop& loop, ClientLimits& limits) {
    limits.opened();
    asio::co_spawn(loop.executor, serveConnection(std::move(socket), loop.router, limits),
                   asio::detached);
}

// The most connections one turn of the accept loop takes without waiting.
constexpr int kAcceptsPerTurn = 512;

// Takes the connections the kernel has queued, up to `most`, without waiting (the socket is
// non-blocking); stops at the first error, which the accept that waits meets again and handles.
// Under load a turn of the accept loop's event loop takes milliseconds: one connection a turn
// left thousands of clients connected, their requests sent, unaccepted for seconds.
void acceptQueued(Listener::State& state, int most) {
    boost::system::error_code ec;
    for (int taken = 0; taken < most; ++taken) {
        const ConnectionLoop& loop = state.nextLoopToServe();
        tcp::socket socket(loop.executor);
        state.acceptor.accept(socket, ec);
        if (ec == asio::error::connection_aborted) continue;
        if (ec) return;
        state.handedOut();
        serve(std::move(socket), loop, state.limits);
    }
}

// Takes the connections already queued in the listening socket (their clients may have sent a
// request: closing the socket would reset them), then closes it.
void closeListener(Listener::State& state) {
    acceptQueued(state, std::numeric_limits<int>::max());
    boost::system::error_code ec;
    state.acceptor.close(ec);
    if (state.whenClosed) std::exchange(state.whenClosed, {})();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener::State> state, std::uint16_t port,
                                 std::function<void(std::string)> onFailed) {
    auto useTuple = asio::as_tuple(asio::use_awaitable);
    std::chrono::milliseconds backoff{0};
    while (!state->stopping) {
        // Accepted straight into the loop that will serve it: its descriptor is watched by that
        // loop's event queue alone.
        const ConnectionLoop& loop = state->nextLoopToServe();
        tcp::socket socket(loop.executor);
        auto [ec] = co_await state->acceptor.async_accept(socket, useTuple);
        if (!ec) {
            backoff = std::chrono::milliseconds(0);
            state->handedOut();
            serve(std::move(socket), loop, state->limits);
            acceptQueued(*state, kAcceptsPerTurn - 1);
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
    closeListener(*state);
}

}  // namespace

Listener::Listener(asio::io_context& acceptLoop, std::vector<ConnectionLoop> loops,
                   ClientLimits& limits)
    : acceptLoop_(acceptLoop),
      state_(std::make_shared<State>(acceptLoop, std::move(loops), limits)) {}

std::string Listener::start(std::uint16_t port, std::function<void(std::string)> onFailed) {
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
    // Accepts that find the queue empty must fail at once (acceptQueued), not block the loop.
    acceptor.non_blocking(true, ec);
    if (ec) return describe(port, "listen", ec);
    state_->limits.startSweeping(acceptLoop_.get_executor());
    asio::co_spawn(acceptLoop_, acceptLoop(state_, port, std::move(onFailed)), asio::detached);
    return {};
}

void Listener::stop(std::function<void(std::size_t)> begun, std::function<void()> ended) {
    asio::post(acceptLoop_, [state = state_, begun = std::move(begun),
                             ended = std::move(ended)]() mutable {
        state->stopping = true;
        state->whenClosed = [&limits = state->limits, begun = std::move(begun),
                             ended = std::move(ended)] { begun(limits.stopServing(ended)); };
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

}  // namespace http

#include "outbound/proxy_tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "common/address.hpp"
#include "common/ascii.hpp"

namespace outbound::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// A proxy that takes longer than this to open a tunnel is given up on. Every outbound call's own
// deadline is shorter (15 s at most), so this only bounds what a dead proxy can hold.
constexpr std::chrono::seconds kOpenDeadline{20};
constexpr std::size_t kMaxReplyHead = 16 * 1024;
constexpr std::size_t kRelayBuffer = 16 * 1024;

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Both sockets of one tunnel; whichever direction ends first closes both.
struct Relay {
    explicit Relay(tcp::socket toCurl)
        : curlSide(std::move(toCurl)),
          proxySide(curlSide.get_executor()),
          deadline(curlSide.get_executor()) {}

    void closeAll() {
        boost::system::error_code ignored;
        curlSide.close(ignored);
        proxySide.close(ignored);
        deadline.cancel();
    }

    tcp::socket curlSide;
    tcp::socket proxySide;
    asio::steady_timer deadline;
};

template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<Relay> relay, From& from, To& to) {
    std::unique_ptr<char[]> buffer(new char[kRelayBuffer]);
    for (;;) {
        auto [readError, n] =
            co_await from.async_read_some(asio::buffer(buffer.get(), kRelayBuffer), useTuple);
        if (readError) break;
        auto [writeError, written] =
            co_await asio::async_write(to, asio::buffer(buffer.get(), n), useTuple);
        if (writeError) break;
    }
    relay->closeAll();
}

asio::awaitable<void> openAndRelay(std::shared_ptr<Relay> relay, TunnelRoute route,
                                   std::shared_ptr<std::string> failure) {
    const auto started = std::chrono::steady_clock::now();
    relay->deadline.expires_after(kOpenDeadline);
    relay->deadline.async_wait([relay](const boost::system::error_code& ec) {
        if (!ec) relay->closeAll();
    });
    auto fail = [&](std::string why) {
        *failure = std::move(why);
        relay->closeAll();
    };

    tcp::resolver resolver(relay->proxySide.get_executor());
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(route.proxyHost, std::to_string(route.proxyPort), useTuple);
    if (!relay->curlSide.is_open()) co_return;  // given up on meanwhile
    if (resolveError) {
        fail("Could not resolve proxy: " + route.proxyHost);
        co_return;
    }
    auto [connectError, endpoint] =
        co_await asio::async_connect(relay->proxySide, endpoints, useTuple);
    if (!relay->curlSide.is_open()) co_return;
    if (connectError) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        fail("Failed to connect to " + route.proxyHost + " port " +
             std::to_string(route.proxyPort) + " after " + std::to_string(ms) +
             " ms: Couldn't connect to server");
        co_return;
    }
    // Both legs carry small frames that must not wait for an acknowledgement (Nagle).
    boost::system::error_code ignored;
    relay->proxySide.set_option(tcp::no_delay(true), ignored);
    relay->curlSide.set_option(tcp::no_delay(true), ignored);

    const std::string request = connectRequest(route);
    auto [writeError, written] =
        co_await asio::async_write(relay->proxySide, asio::buffer(request), useTuple);
    if (writeError) {
        fail("Proxy CONNECT aborted");
        co_return;
    }
    std::string head;
    auto [readError, headSize] = co_await asio::async_read_until(
        relay->proxySide, asio::dynamic_buffer(head, kMaxReplyHead), "\r\n\r\n", useTuple);
    if (readError) {
        fail(readError == asio::error::not_found ? "Proxy CONNECT aborted, reply head too large"
                                                 : "Proxy CONNECT aborted");
        co_return;
    }
    if (std::string outcome = connectOutcome(std::string_view(head).substr(0, headSize));
        !outcome.empty()) {
        fail(std::move(outcome));
        co_return;
    }
    relay->deadline.cancel();

    // Anything the proxy sent after its head already belongs to the peer.
    if (head.size() > headSize) {
        auto [early, n] = co_await asio::async_write(
            relay->curlSide, asio::buffer(head.data() + headSize, head.size() - headSize),
            useTuple);
        if (early) {
            relay->closeAll();
            co_return;
        }
    }
    auto executor = relay->proxySide.get_executor();
    asio::co_spawn(executor, pump(relay, relay->curlSide, relay->proxySide), asio::detached);
    asio::co_spawn(executor, pump(relay, relay->proxySide, relay->curlSide), asio::detached);
}

}  // namespace

std::optional<TunnelRoute> tunnelRoute(const CurlApi& curl, const std::string& proxy,
                                       std::string target) {
    auto url = CurlUrl::parse(curl, common::withDefaultScheme(proxy, "http"));
    if (!url) return std::nullopt;
    if (!common::equalsIgnoringAsciiCase(url->part(CURLUPART_SCHEME).value_or(""), "http"))
        return std::nullopt;

    TunnelRoute route;
    route.target = std::move(target);
    route.proxyHost = url->part(CURLUPART_HOST).value_or("");
    if (route.proxyHost.size() >= 2 && route.proxyHost.front() == '[')
        route.proxyHost = route.proxyHost.substr(1, route.proxyHost.size() - 2);
    if (route.proxyHost.empty()) return std::nullopt;
    // Without a port in its address, a proxy is reached on 1080, as libcurl does.
    route.proxyPort = 1080;
    if (auto port = url->part(CURLUPART_PORT)) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (error != std::errc() || end != port->data() + port->size() || value == 0 ||
            value > 65535)
            return std::nullopt;
        route.proxyPort = static_cast<std::uint16_t>(value);
    }
    if (auto user = url->part(CURLUPART_USER, CURLU_URLDECODE)) {
        route.proxyAuthorization =
            "Basic " +
            base64(*user + ":" + url->part(CURLUPART_PASSWORD, CURLU_URLDECODE).value_or(""));
    }
    return route;
}

std::string connectRequest(const TunnelRoute& route) {
    std::string request = "CONNECT " + route.target + " HTTP/1.1\r\nHost: " + route.target + "\r\n";
    if (!route.proxyAuthorization.empty())
        request += "Proxy-Authorization: " + route.proxyAuthorization + "\r\n";
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
    return request;
}

std::string connectOutcome(std::string_view replyHead) {
    // "HTTP/1.x NNN ..."
    auto digit = [&](std::size_t at) { return common::isAsciiDigit(replyHead[at]); };
    if (replyHead.size() < 12 || replyHead.substr(0, 7) != "HTTP/1." || replyHead[8] != ' ' ||
        !digit(9) || !digit(10) || !digit(11))
        return "Proxy CONNECT aborted";
    const int status =
        (replyHead[9] - '0') * 100 + (replyHead[10] - '0') * 10 + (replyHead[11] - '0');
    if (status / 100 == 2) return {};
    return "CONNECT tunnel failed, response " + std::to_string(status);
}

struct TunnelBroker::Impl {
    explicit Impl(asio::io_context& context)
        : io(context), strand(asio::make_strand(context)), acceptor(strand) {}

    struct Pending {
        TunnelRoute route;
        std::shared_ptr<std::string> failure;
        int fd;  // libcurl's socket
    };

    asio::io_context& io;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;  // used on the strand only
    std::mutex mutex;        // guards the two below
    // Sockets handed to libcurl and not connected yet, by their local port. The listener accepts
    // only while there are some, so an idle broker holds no pending operation.
    std::unordered_map<std::uint16_t, Pending> pending;
    bool accepting = false;
};

std::shared_ptr<TunnelBroker> TunnelBroker::create(asio::io_context& io) {
    auto impl = std::make_unique<Impl>(io);
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    impl->acceptor.open(loopback.protocol(), ec);
    if (!ec) impl->acceptor.bind(loopback, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    const std::uint16_t port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return nullptr;
    return std::shared_ptr<TunnelBroker>(new TunnelBroker(std::move(impl), port));
}

TunnelBroker::TunnelBroker(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

TunnelBroker::~TunnelBroker() = default;

int TunnelBroker::socketFor(TunnelRoute route, std::shared_ptr<std::string> failure) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->pending[ntohs(local.sin_port)] = Impl::Pending{std::move(route), std::move(failure), fd};
    if (!impl_->accepting) {
        impl_->accepting = true;
        asio::post(impl_->strand, [self = shared_from_this()] { self->acceptNext(); });
    }
    return fd;
}

void TunnelBroker::closed(int fd) {
    {
        std::lock_guard lock(impl_->mutex);
        std::erase_if(impl_->pending, [fd](const auto& entry) { return entry.second.fd == fd; });
        if (impl_->pending.empty() && impl_->accepting) {
            asio::post(impl_->strand, [self = shared_from_this()] {
                boost::system::error_code ignored;
                self->impl_->acceptor.cancel(ignored);
            });
        }
    }
    ::close(fd);
}

void TunnelBroker::acceptNext() {
    // Each tunnel relays on a strand of its own, beside the listener's.
    impl_->acceptor.async_accept(
        asio::make_strand(impl_->io),
        [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
            Impl& impl = *self->impl_;
            std::unique_lock lock(impl.mutex);
            impl.accepting = false;
            if (!ec) {
                boost::system::error_code peerError;
                const tcp::endpoint peer = socket.remote_endpoint(peerError);
                auto found = peerError ? impl.pending.end() : impl.pending.find(peer.port());
                if (found != impl.pending.end() && peer.address().is_loopback()) {
                    Impl::Pending pending = std::move(found->second);
                    impl.pending.erase(found);
                    auto relay = std::make_shared<Relay>(std::move(socket));
                    auto executor = relay->curlSide.get_executor();
                    asio::co_spawn(
                        executor,
                        openAndRelay(relay, std::move(pending.route), std::move(pending.failure)),
                        asio::detached);
                }
                // Otherwise not one of ours: the socket closes as it goes out of scope.
            } else if (ec != asio::error::operation_aborted) {
                // Out of descriptors, most likely: the connections wait in the backlog a moment.
                auto pause = std::make_shared<asio::steady_timer>(impl.acceptor.get_executor(),
                                                                  std::chrono::milliseconds(20));
                pause->async_wait([self, pause](const boost::system::error_code&) {
                    Impl& impl = *self->impl_;
                    std::unique_lock lock(impl.mutex);
                    if (impl.pending.empty() || impl.accepting || !impl.acceptor.is_open()) return;
                    impl.accepting = true;
                    lock.unlock();
                    self->acceptNext();
                });
                return;
            }
            if (!impl.pending.empty() && impl.acceptor.is_open()) {
                impl.accepting = true;
                lock.unlock();
                self->acceptNext();
            }
        });
}

}  // namespace outbound::detail

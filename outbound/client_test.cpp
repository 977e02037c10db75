#include "outbound/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "outbound/limits.hpp"

namespace outbound {
namespace {

namespace asio = boost::asio;

// A loopback HTTP/1.1 peer on blocking sockets, one thread per connection. It also plays an
// HTTP proxy: a CONNECT is answered with 200 and the tunnel then carries plain HTTP to it.
class TestPeer {
  public:
    struct Request {
        std::string method, target, head, body;
    };
    // Returns the raw reply, "" to hold the connection without answering, or kClose to close
    // it without answering.
    using Script = std::function<std::string(const Request&)>;
    static constexpr std::string_view kClose = "<close>";

    // A `receiveBuffer` (bytes) keeps the connections' receive windows that small, so that a
    // large body is written in many partial writes.
    explicit TestPeer(Script script, int receiveBuffer = 0) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 512);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~TestPeer() {
        stop_ = true;
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            Request request;
            request.head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            auto sp1 = request.head.find(' ');
            auto sp2 = request.head.find(' ', sp1 + 1);
            request.method = request.head.substr(0, sp1);
            request.target = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t length = 0;
            std::smatch m;
            static const std::regex contentLength("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)");
            if (std::regex_search(request.head, m, contentLength)) length = std::stoul(m[1]);
            while (buffer.size() < length) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(request);
            }
            std::string reply = request.method == "CONNECT"
                                    ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                    : script_(request);
            if (reply.empty()) {
                while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
                }
                return;
            }
            if (reply == kClose) {
                ::shutdown(fd, SHUT_RDWR);  // closed with the others when the peer goes
                return;
            }
            for (std::size_t sent = 0; sent < reply.size();) {
                ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        }
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::vector<Request> seen_;
};

std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs `requests` as separate coroutines on one client, the io_context run by `threads`
// threads; or, with `oneByOne`, as one coroutine sending them in turn.
std::vector<OutboundResult> sendAll(std::vector<OutboundRequest> requests, int threads = 2,
                                    bool oneByOne = false) {
    asio::io_context io;
    OutboundClient client(io);
    std::vector<OutboundResult> results(requests.size());
    if (oneByOne) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < requests.size(); ++i)
                    results[i] = co_await client.send(requests[i]);
            },
            asio::detached);
    } else {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            asio::co_spawn(
                io,
                [&, i]() -> asio::awaitable<void> {
                    results[i] = co_await client.send(requests[i]);
                },
                asio::detached);
        }
    }
    std::vector<std::thread> runners;
    for (int t = 0; t < threads; ++t) runners.emplace_back([&] { io.run(); });
    for (auto& t : runners) t.join();
    return results;
}

OutboundRequest post(std::string url, std::string body = "{}") {
    OutboundRequest r;
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = {"Content-Type: application/json", "X-Probe: 1"};
    r.timeout = std::chrono::seconds(10);
    return r;
}

TEST(OutboundClient, DeliversStatusAndBodyAndSendsTheRequestAsGiven) {
    TestPeer peer([](const TestPeer::Request& r) {
        if (r.target == "/ok") return reply(200, "hello");
        return reply(429, R"({"error":"slow down"})");
    });
    std::string body(5000, 'x');  // big enough that a client might ask for 100-continue
    auto results = sendAll({post(peer.base() + "/ok", body), post(peer.base() + "/busy")});

    ASSERT_TRUE(results[0].reply) << results[0].error;
    EXPECT_EQ(results[0].reply->status, 200);
    EXPECT_EQ(results[0].reply->body, "hello");
    ASSERT_TRUE(results[1].reply) << results[1].error;
    EXPECT_EQ(results[1].reply->status, 429);
    EXPECT_EQ(results[1].reply->body, R"({"error":"slow down"})");

    for (const auto& r : peer.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_NE(r.head.find("\r\nContent-Type: application/json"), std::string::npos);
        EXPECT_NE(r.head.find("\r\nX-Probe: 1"), std::string::npos);
        EXPECT_EQ(r.head.find("Expect:"), std::string::npos);
        if (r.target == "/ok") {
            EXPECT_EQ(r.body, body);
        }
    }
}

// Bodies of 64 KiB and more, and every body sent as HTTP/2 frames, go out through libcurl's
// upload buffer, which the client gives back once the body is sent. The second call's reused
// connection is closed when its body has arrived, so libcurl sends that body again on a fresh
// connection, with the buffer already given back.
TEST(OutboundClient, LargeBodiesArriveWholeAlsoWhenSentAgainOnAFreshConnection) {
    std::atomic<int> seen{0};
    TestPeer peer(
        [&](const TestPeer::Request& r) {
            if (++seen == 2) return std::string(TestPeer::kClose);
            return reply(200, std::to_string(r.body.size()));
        },
        4096);
    std::string body;
    for (std::size_t i = 0; body.size() < 2 * 1024 * 1024; ++i)
        body += std::to_string(i * 7919) + ",";
    auto results =
        sendAll({post(peer.base() + "/a", body), post(peer.base() + "/b", body)}, 2, true);

    for (const auto& r : results) {
        ASSERT_TRUE(r.reply) << r.error;
        EXPECT_EQ(r.reply->body, std::to_string(body.size()));
    }
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.body, body) << r.target;
    EXPECT_EQ(requests[2].target, "/b");
    EXPECT_EQ(peer.connections(), 2);
}

TEST(OutboundClient, DefaultTransportReusesItsConnection) {
    TestPeer peer([](const TestPeer::Request&) { return reply(200, "ok"); });
    std::vector<OutboundRequest> requests(5, post(peer.base() + "/again"));
    for (const auto& r : sendAll(requests, 2, true)) ASSERT_TRUE(r.reply) << r.error;
    EXPECT_EQ(peer.connections(), 1);
}

TEST(OutboundClient, ProxiedCallsTunnelThroughTheirProxyOnFreshConnections) {
    TestPeer proxy([](const TestPeer::Request& r) { return reply(200, "via " + r.target); });
    OutboundRequest request = post("http://origin.test:8081/path");
    request.proxy = proxy.base();
    auto results = sendAll({request, request}, 2, true);
    for (const auto& r : results) {
        ASSERT_TRUE(r.reply) << r.error;
        EXPECT_EQ(r.reply->body, "via /path");
    }
    EXPECT_EQ(proxy.connections(), 2);
    int tunnels = 0;
    for (const auto& r : proxy.requests()) {
        if (r.method == "CONNECT") {
            ++tunnels;
            EXPECT_EQ(r.target, "origin.test:8081");
        }
    }
    EXPECT_EQ(tunnels, 2);
}

TEST(OutboundClient, FailuresQuoteTheRequest) {
    TestPeer peer([](const TestPeer::Request& r) -> std::string {
        if (r.target == "/hold") return "";
        std::string big(17 * 1024 * 1024, 'a');
        return reply(200, big);
    });
    int closedPort;
    {
        TestPeer gone([](const TestPeer::Request&) { return std::string(); });
        closedPort = gone.port();
    }
    OutboundRequest slow = post(peer.base() + "/hold");
    slow.timeout = std::chrono::milliseconds(300);
    OutboundRequest refused = post("http://127.0.0.1:" + std::to_string(closedPort) + "/");
    auto results = sendAll({slow, refused, post(peer.base() + "/big")});

    EXPECT_FALSE(results[0].reply);
    EXPECT_TRUE(std::regex_match(
        results[0].error,
        std::regex(R"(Post "http://127\.0\.0\.1:\d+/hold": Operation timed out after \d+ )"
                   R"(milliseconds with 0 bytes received)")))
        << results[0].error;
    EXPECT_FALSE(results[1].reply);
    EXPECT_TRUE(results[1].error.starts_with(
        "Post \"http://127.0.0.1:" + std::to_string(closedPort) + "/\": "))
        << results[1].error;
    EXPECT_GT(results[1].error.size(), 40u);
    EXPECT_FALSE(results[2].reply);
    EXPECT_EQ(results[2].error, "Post \"" + peer.base() + "/big\": reply body too large");
}

TEST(OutboundClient, ACallWaitingForAConnectionBeingSetUpFailsAtItsDeadlineSayingSo) {
    // The peer takes connections and never answers the TLS handshake. The first call to each
    // shared handle sets a connection up; one more, to a handle already setting up, waits for
    // that connection instead of dialling, and its shorter time runs out while it waits.
    TestPeer peer([](const TestPeer::Request&) { return std::string(); });
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
    // The set-ups fail long after the waiting call's deadline, so that a loaded machine running
    // the waiting call's timer late cannot be taken for the wait ending with the set-up.
    std::vector<OutboundRequest> requests(limits::kSharingShards, post(url + "setup"));
    for (auto& r : requests) r.timeout = std::chrono::milliseconds(6000);
    requests.push_back(post(url + "waits"));
    requests.back().timeout = std::chrono::milliseconds(500);
    auto results = sendAll(requests, 1);

    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
        EXPECT_FALSE(results[i].reply);
        EXPECT_EQ(results[i].error.find("waiting for a connection"), std::string::npos)
            << results[i].error;
    }
    EXPECT_FALSE(results.back().reply);
    std::smatch waited;
    ASSERT_TRUE(std::regex_match(
        results.back().error, waited,
        std::regex("Post \"" + url +
                   "waits\": Timed out after (\\d+) milliseconds waiting for a connection")))
        << results.back().error;
    // Given up at its own deadline, not when the set-up it waited for failed.
    EXPECT_GE(std::stoi(waited[1]), 500);
    EXPECT_LT(std::stoi(waited[1]), 6000);
    EXPECT_EQ(peer.connections(), static_cast<int>(limits::kSharingShards));
}

TEST(OutboundClient, ManyConcurrentTransfersOnSeveralThreadsEachGetTheirOwnReply) {
    TestPeer peer([](const TestPeer::Request& r) { return reply(200, r.body); });
    std::vector<OutboundRequest> requests;
    for (int i = 0; i < 300; ++i)
        requests.push_back(post(peer.base() + "/echo", std::to_string(i)));
    auto results = sendAll(requests, 4);
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(results[i].reply) << results[i].error;
        EXPECT_EQ(results[i].reply->body, std::to_string(i));
    }
}

}  // namespace
}  // namespace outbound

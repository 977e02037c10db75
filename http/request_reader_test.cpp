#include "http/request_reader.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/exchange.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A reader over one end of a stream socket pair, the test playing the client on the other end.
// A pair's bytes are readable as soon as they are sent, so the test runs the reader until it has
// nothing left to do after each send, with no wait on a clock.
struct Client {
    ClientLimits limits;  // outlives the loop, as in the server
    asio::io_context io;
    MemoryBudget& budget = limits.budget();
    tcp::socket socket{io};
    int end = -1;  // the client's end
    std::unique_ptr<ClientClock> clock;
    std::unique_ptr<RequestReader> reader;

    Client() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The reader only reads the socket and waits on it, which any stream socket does alike.
        socket.assign(tcp::v4(), fds[0]);
        end = fds[1];
        clock = std::make_unique<ClientClock>(limits, socket);
        reader = std::make_unique<RequestReader>(socket, *clock, limits);
    }
    ~Client() {
        reader.reset();
        limits.dropWaiters();
        ::close(end);
    }

    void send(std::string_view bytes) {
        ASSERT_EQ(::send(end, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        settle();
    }
    // Runs every handler that can run now.
    void settle() {
        io.restart();
        while (io.poll() > 0) {
        }
    }
    // Starts `op`; its result is there once it has finished.
    template <typename T>
    std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
        auto result = std::make_shared<std::optional<T>>();
        asio::co_spawn(io, std::move(op), [result](std::exception_ptr failure, T value) {
            if (failure) std::rethrow_exception(failure);
            *result = std::move(value);
        });
        settle();
        return result;
    }
    void readHead(std::string_view head) {
        reader->startRequest();
        auto read = start(reader->readHead());
        send(head);
        ASSERT_TRUE(read->has_value());
        ASSERT_FALSE(**read) << (*read)->message();
    }
    std::size_t lent() const { return budget.capacity() - budget.available(); }
    // What the budget lent the reader (beyond `others`, taken by the test) is what the reader
    // counts as taken, and covers all it holds.
    void expectCovered(std::size_t others = 0) const {
        EXPECT_EQ(lent() - others, reader->memory().held());
        EXPECT_GE(reader->memory().held(), reader->memory().holding());
    }
};

TEST(RequestReader, MetersAndParsesAHeadThatArrivesInTrickles) {
    Client client;
    const std::vector<std::string> pieces = {"GET /a?b HTTP/1.1\r\n",
                                             "Host: exa",
                                             "mple\r\nX-Long: ",
                                             std::string(6000, 'x'),
                                             "\r\n",
                                             "\r",
                                             "\n"};
    client.reader->startRequest();
    auto read = client.start(client.reader->readHead());
    std::size_t sent = 0;
    for (const auto& piece : pieces) {
        SCOPED_TRACE(piece.substr(0, 20));
        EXPECT_FALSE(read->has_value());
        client.send(piece);
        sent += piece.size();
        EXPECT_EQ(client.reader->memory().headBytes(), sent);
        client.expectCovered();
    }
    ASSERT_TRUE(read->has_value());
    EXPECT_FALSE(**read);
    const Request& request = client.reader->request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/a?b");
    ASSERT_NE(request.headers.find("Host"), nullptr);
    EXPECT_EQ(*request.headers.find("Host"), "example");
    EXPECT_EQ(request.headers.find("X-Long")->size(), 6000u);
}

// Once a graceful stop has begun, a connection waiting for its next request is closed, unless
// that request came before the wait began: then it is read, body and all.
TEST(RequestReader, AStopEndsTheWaitForANextRequestOnTheReadersLoop) {
    Client client;
    client.reader->startRequest();
    auto read = client.start(client.reader->readHead());
    EXPECT_FALSE(read->has_value());
    client.limits.stopServing([] {});
    EXPECT_FALSE(read->has_value());  // not from the stop's own thread
    client.settle();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, boost::asio::error::eof);
}

TEST(RequestReader, AfterAStopOnlyARequestAlreadyComeIsRead) {
    for (const bool arrived : {false, true}) {
        SCOPED_TRACE(arrived ? "arrived" : "none yet");
        Client client;
        client.limits.stopServing([] {});
        if (arrived) {
            const std::string head =
                "POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
            ASSERT_EQ(::send(client.end, head.data(), head.size(), 0),
                      static_cast<ssize_t>(head.size()));
        }
        client.reader->startRequest();
        auto read = client.start(client.reader->readHead());
        ASSERT_TRUE(read->has_value());
        if (!arrived) {
            EXPECT_EQ(**read, boost::asio::error::eof);
            continue;
        }
        ASSERT_FALSE(**read) << (*read)->message();
        EXPECT_EQ(client.reader->request().method, "POST");
        auto body = client.start(client.reader->readBody(1024));
        client.send("ab");
        EXPECT_FALSE(body->has_value());
        client.send("cd");
        ASSERT_TRUE(body->has_value());
        EXPECT_FALSE(**body) << (*body)->message();
        EXPECT_EQ(client.reader->takeBody(), "abcd");
    }
}

TEST(RequestReader, GrowsABodyAsItComesAndGivesEverythingBackAtTheEnd) {
    Client client;
    constexpr std::size_t kPiece = 20000;
    constexpr std::size_t kBody = 5 * kPiece;
    client.readHead("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
    auto read = client.start(client.reader->readBody(kMaxBodyLimit));
    std::string body;
    std::vector<std::size_t> lent;
    for (char letter = 'a'; letter < 'a' + 5; ++letter) {
        SCOPED_TRACE(letter);
        EXPECT_FALSE(read->has_value());
        client.send(std::string(kPiece, letter));
        body.append(kPiece, letter);
        client.expectCovered();
        lent.push_back(client.lent());
    }
    // The room is drawn as the bytes come, not taken for the whole length ahead of them.
    EXPECT_TRUE(std::is_sorted(lent.begin(), lent.end()));
    EXPECT_LT(lent.front(), kBody / 2);
    EXPECT_GE(lent.back(), kBody);
    ASSERT_TRUE(read->has_value());
    EXPECT_FALSE(**read);
    EXPECT_EQ(client.reader->takeBody(), body);

    // What the handler holds and peers' replies are given back with the rest.
    auto hold = client.start(client.reader->hold(10000));
    ASSERT_TRUE(hold->has_value());
    EXPECT_TRUE(**hold);
    EXPECT_TRUE(client.reader->memoryForPeerReplies()(5000));
    EXPECT_GE(client.lent(), client.reader->memory().held() + 5000);

    client.reader->endRequest();
    EXPECT_EQ(client.budget.available(), client.budget.capacity());
}

// The budget has no room and the wait for it is refused: the request is left with one signal,
// noRoom(), and the reader gives back everything once the request ends.
TEST(RequestReader, ABudgetRefusalLeavesTheRequestWithNoRoom) {
    struct Case {
        const char* what;
        // Starts what needs more room than is left; its result is whether it went through.
        std::function<std::shared_ptr<std::optional<bool>>(Client&)> start;
    };
    const std::vector<Case> cases = {
        {"a body that outgrows the room left",
         [](Client& client) {
             auto done = std::make_shared<std::optional<bool>>();
             asio::co_spawn(
                 client.io, client.reader->readBody(kMaxBodyLimit),
                 [done](std::exception_ptr, boost::system::error_code ec) { *done = !ec; });
             client.send(std::string(50000, 'b'));
             return done;
         }},
        {"a handler's hold larger than the room left",
         [](Client& client) { return client.start(client.reader->hold(1 << 20)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        client.readHead("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
        const std::size_t taken = client.budget.available() - 8192;
        ASSERT_TRUE(client.budget.tryTake(taken));

        auto done = c.start(client);
        EXPECT_FALSE(done->has_value());
        EXPECT_EQ(client.budget.waiting(), 1u);
        EXPECT_FALSE(client.reader->noRoom());

        const auto later = MemoryBudget::Clock::now() + kBudgetWaitLimit;
        client.budget.refuseWaiters(later, kBudgetWaitLimit, kBudgetStall);
        client.settle();
        ASSERT_TRUE(done->has_value());
        EXPECT_FALSE(**done);
        EXPECT_TRUE(client.reader->noRoom());
        client.expectCovered(taken);

        client.reader->endRequest();
        client.budget.give(taken);
        EXPECT_EQ(client.budget.available(),
                  client.budget.capacity() - client.reader->memory().held());
        client.reader.reset();
        EXPECT_EQ(client.budget.available(), client.budget.capacity());
    }
}

}  // namespace
}  // namespace http

#include "http/connection.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/client_clock.hpp"
#include "http/http_date.hpp"
#include "http/refusal.hpp"
#include "http/reply_head.hpp"
#include "http/reply_writer.hpp"
#include "http/request_reader.hpp"
#include "http/request_target.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A body the handler left unread is drained when it is this small; otherwise the connection
// is closed after the reply.
constexpr std::uint64_t kDrainLimit = 256 * 1024;

ClientDeadline::Clock::time_point now() { return ClientDeadline::Clock::now(); }

class Connection final : public Exchange {
  public:
    Connection(tcp::socket socket, const Router& router, ClientLimits& limits)
        : socket_(std::move(socket)),
          router_(router),
          limits_(limits),
          clock_(limits, socket_),
          writer_(socket_, clock_),
          reader_(socket_, clock_, limits) {}

    asio::awaitable<void> run();

    const Request& request() const override { return reader_.request(); }
    asio::awaitable<BodyRead> readBody(std::size_t limit) override;
    asio::awaitable<MemoryHold> holdMemory(std::size_t bytes) override;
    std::function<bool(std::size_t)> memoryForPeerReplies() override {
        return reader_.memoryForPeerReplies();
    }

  private:
    void releaseMemory(std::size_t bytes) override { reader_.release(bytes); }
    // Reads and answers one request; false when the connection must close.
    asio::awaitable<bool> serveOne();
    // Fills the request's path and query from the parsed head; the refusal it gets, if any.
    std::optional<Refusal> takeHead();
    asio::awaitable<void> drainUnreadBody();
    asio::awaitable<bool> writeReply(Response& response, bool keepAlive);
    // Writes a refusal, after which the connection closes.
    asio::awaitable<void> refuse(Refusal refusal);

    tcp::socket socket_;
    const Router& router_;
    ClientLimits& limits_;
    ClientClock clock_;
    ReplyWriter writer_;
    RequestReader reader_;
    std::string head_;  // the reply head being written, its storage reused for every reply
    bool bodyConsumed_ = false;
    bool expectsContinue_ = false;
    bool continueSent_ = false;
    bool mustClose_ = false;
};

asio::awaitable<void> Connection::run() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    clock_.step([](ClientDeadline& c) { c.connected(now()); });
    while (co_await serveOne()) clock_.step([](ClientDeadline& c) { c.idle(now()); });
    // Before the descriptor can be reused by another connection.
    clock_.watch().stop();
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

asio::awaitable<bool> Connection::serveOne() {
    reader_.startRequest();
    if (auto ec = co_await reader_.readHead()) {
        auto refusal = reader_.noRoom() ? Refusal::noMemory
                                        : refusalForReadError(
                                              ec, reader_.parser().framingOfBadTransferEncoding());
        if (refusal) co_await refuse(*refusal);
        co_return false;
    }
    if (auto refusal = takeHead()) {
        co_await refuse(*refusal);
        co_return false;
    }

    clock_.step([](ClientDeadline& c) { c.handling(); });
    Response response;
    switch (expectationOf(reader_.request())) {
        case Expectation::continue100:
            expectsContinue_ = true;
            [[fallthrough]];
        case Expectation::none:
            response = co_await router_.route(*this);
            break;
        case Expectation::unsupported:
            response.status = 417;
            response.closeAfter = true;
            break;
    }

    if (!bodyConsumed_ && !mustClose_ && !response.closeAfter) co_await drainUnreadBody();
    // The budget had no room for the request: whatever the handler made of that, the client
    // hears that the server is out of room.
    if (reader_.noRoom()) {
        co_await refuse(Refusal::noMemory);
        co_return false;
    }
    bool keepAlive =
        reader_.parser().keep_alive() && !response.closeAfter && !mustClose_ && !limits_.stopping();
    bool written = co_await writeReply(response, keepAlive);
    // A reply head that held a huge header (a redirect's Location) is not kept while idle.
    if (head_.capacity() > 64 * 1024) std::string().swap(head_);
    reader_.endRequest();
    co_return written&& keepAlive;
}

std::optional<Refusal> Connection::takeHead() {
    const RequestParser& parser = reader_.parser();
    Request& request = reader_.request();
    bodyConsumed_ = parser.is_done();
    expectsContinue_ = false;
    continueSent_ = false;
    mustClose_ = false;
    if (auto refusal = refusalForHead({parser.framing(), request.version, parser.hostHeaders(),
                                       parser.malformedHost(), request.method == "CONNECT"}))
        return refusal;
    if (request.target == "*") return std::nullopt;
    auto target = parseTarget(request.target);
    if (!target) return Refusal::badRequest;
    request.path = std::move(target->path);
    request.rawQuery = std::move(target->rawQuery);
    return std::nullopt;
}

asio::awaitable<BodyRead> Connection::readBody(std::size_t limit) {
    BodyRead result;
    if (bodyConsumed_) co_return result;
    bodyConsumed_ = true;
    limit = std::min(limit, kMaxBodyLimit);
    auto length = reader_.parser().content_length();
    if (length && *length > limit) {
        result.status = BodyRead::Status::tooLarge;
        mustClose_ = true;
        co_return result;
    }
    if (expectsContinue_ && !continueSent_) {
        continueSent_ = true;
        if (!co_await writer_.writeRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
            result.status = BodyRead::Status::failed;
            mustClose_ = true;
            co_return result;
        }
    }
    if (auto ec = co_await reader_.readBody(limit)) {
        result.status = ec == boost::beast::http::error::body_limit ? BodyRead::Status::tooLarge
                                                                    : BodyRead::Status::failed;
        mustClose_ = true;
        co_return result;
    }
    result.body = reader_.takeBody();
    co_return result;
}

asio::awaitable<MemoryHold> Connection::holdMemory(std::size_t bytes) {
    MemoryHold hold;
    if (co_await reader_.hold(bytes)) hold = MemoryHold(*this, bytes);
    co_return std::move(hold);
}

asio::awaitable<void> Connection::drainUnreadBody() {
    // The client is still waiting for "100 Continue" and has sent no body: don't ask for it.
    if (expectsContinue_ && !continueSent_) {
        mustClose_ = true;
        co_return;
    }
    auto length = reader_.parser().content_length();
    if (length && *length > kDrainLimit) {
        mustClose_ = true;
        co_return;
    }
    bodyConsumed_ = true;
    if (co_await reader_.skipBody(kDrainLimit)) mustClose_ = true;
}

asio::awaitable<bool> Connection::writeReply(Response& response, bool keepAlive) {
    const Request& request = reader_.request();
    writeReplyHead(head_, response, {request.version, keepAlive, currentHttpDate()});
    const bool withBody = request.method != "HEAD" && bodyAllowed(response.status);
    co_return co_await writer_.write(head_, response, withBody);
}

asio::awaitable<void> Connection::refuse(Refusal refusal) {
    co_await writer_.writeRaw(refusalBytes(refusal));
    // A client refused for lack of room may have sent much meanwhile (a body): closing with its
    // bytes unread would reset the connection before it has read the refusal.
    if (refusal == Refusal::noMemory) reader_.dropPending();
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router,
                                      ClientLimits& limits) {
    {
        Connection connection(std::move(socket), router, limits);
        try {
            co_await connection.run();
        } catch (...) {
            // Out of memory or a fault in one connection ends that connection, not the process.
        }
    }
    limits.closed();
}

}  // namespace http

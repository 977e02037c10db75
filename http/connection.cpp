#include "http/connection.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "http/client_clock.hpp"
#include "http/connection_memory.hpp"
#include "http/http_date.hpp"
#include "http/refusal.hpp"
#include "http/reply_head.hpp"
#include "http/reply_writer.hpp"
#include "http/request_parser.hpp"
#include "http/request_target.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kHeadLimit = ConnectionMemory::kHeadLimit;
// A body the handler left unread is drained when it is this small; otherwise the connection
// is closed after the reply.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// Reads start this small and double while the client fills them, up to kReadLimit: a client
// that trickles its bytes makes the connection hold little more than it sent.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kReadLimit = 64 * 1024;
// A read buffer this large is kept between requests; a larger one goes with its request.
constexpr std::size_t kKeptBuffer = 4096;

// The memory budget refused a request that waited for it too long.
const boost::system::error_code kBudgetRefused = asio::error::no_memory;

ClientDeadline::Clock::time_point now() { return ClientDeadline::Clock::now(); }

class Connection final : public Exchange {
  public:
    Connection(tcp::socket socket, const Router& router, ClientLimits& limits)
        : socket_(std::move(socket)),
          router_(router),
          limits_(limits),
          clock_(limits, socket_.native_handle()),
          writer_(socket_, clock_) {}
    ~Connection() override { limits_.budget().give(memory_.close() + peerReplies_.load()); }

    asio::awaitable<void> run();

    const Request& request() const override { return request_; }
    asio::awaitable<BodyRead> readBody(std::size_t limit) override;
    asio::awaitable<MemoryHold> holdMemory(std::size_t bytes) override;
    std::function<bool(std::size_t)> memoryForPeerReplies() override;

  private:
    void releaseMemory(std::size_t bytes) override;
    // Reads and answers one request; false when the connection must close.
    asio::awaitable<bool> serveOne();
    // Reads until the parser has the whole head: the parser's error, the socket's, or
    // header_limit for a head too large to hold.
    asio::awaitable<boost::system::error_code> readHead();
    // Fills request_ from the parsed head; the refusal it gets, if any.
    std::optional<Refusal> takeHead();
    asio::awaitable<void> drainUnreadBody();
    // Reads the body the parser expects, up to its body limit, from the buffer and then the socket.
    asio::awaitable<boost::system::error_code> readRestOfBody();
    // Reads the client's next bytes into the buffer, as many as the connection may hold.
    asio::awaitable<boost::system::error_code> readMore();
    asio::awaitable<bool> writeReply(Response& response, bool keepAlive);
    // Writes a refusal; for one the budget had no room for, also drops the bytes the client has
    // sent meanwhile (into no memory of the budget's), so that closing does not reset the
    // connection before the client has read the answer.
    asio::awaitable<void> refuse(Refusal refusal);

    // Takes from the budget what the connection needs before it allocates `more` bytes, waiting
    // for it if it must (the wait is not the client's time); false when the budget refused it.
    asio::awaitable<bool> cover(std::size_t more = 0);
    // Makes the body's storage hold `bytes` more than it has, taking its room from the budget.
    asio::awaitable<bool> growBody(std::size_t bytes);
    // The request is answered: what it took goes back, and storage sized for it goes.
    void endRequest();
    // Reports a step to the client's clock and the watch that acts on it.
    template <typename Step>
    void clock(Step step) {
        clock_.step(step);
    }
    std::string_view buffered() const {
        auto data = buffer_.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    tcp::socket socket_;
    const Router& router_;
    ClientLimits& limits_;
    ClientClock clock_;
    ReplyWriter writer_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    Request request_;
    std::string head_;  // the reply head being written, its storage reused for every reply
    bool bodyConsumed_ = false;
    bool expectsContinue_ = false;
    bool continueSent_ = false;
    bool mustClose_ = false;

    bool refusedForMemory_ = false;  // the reply is kNoMemory, whatever the handler returns

    ConnectionMemory memory_;
    // What peers' replies to the handler's calls hold, taken from the budget as they arrive on
    // the outbound client's threads.
    std::atomic<std::size_t> peerReplies_{0};
    std::size_t readSize_ = kFirstRead;
    std::uint64_t bodyMax_ = 0;  // the most the body being read can come to
};

asio::awaitable<void> Connection::run() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    clock([](ClientDeadline& c) { c.connected(now()); });
    while (co_await serveOne()) clock([](ClientDeadline& c) { c.idle(now()); });
    // Before the descriptor can be reused by another connection.
    clock_.watch().stop();
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

asio::awaitable<bool> Connection::serveOne() {
    // The request record is reused from one request to the next, keeping its storage.
    request_.clear();
    parser_.emplace(request_);
    parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser_->body_limit(boost::none);
    refusedForMemory_ = false;
    if (auto ec = co_await readHead()) {
        if (auto refusal = refusalForReadError(ec, parser_->framingOfBadTransferEncoding()))
            co_await refuse(*refusal);
        co_return false;
    }
    if (auto refusal = takeHead()) {
        co_await refuse(*refusal);
        co_return false;
    }
    // A reply may take long to write (a client that reads slowly): a request without a body
    // does not keep a large head's read buffer meanwhile.
    if (parser_->is_done() && buffer_.capacity() > kKeptBuffer) {
        buffer_.shrink_to_fit();
        memory_.setBuffer(buffer_.capacity());
        if (std::size_t surplus = memory_.surplus()) limits_.budget().give(surplus);
    }

    clock([](ClientDeadline& c) { c.handling(); });
    Response response;
    switch (expectationOf(request_)) {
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
    if (refusedForMemory_) {
        co_await refuse(Refusal::noMemory);
        co_return false;
    }
    bool keepAlive =
        parser_->keep_alive() && !response.closeAfter && !mustClose_ && !limits_.stopping();
    bool written = co_await writeReply(response, keepAlive);
    endRequest();
    co_return written&& keepAlive;
}

asio::awaitable<boost::system::error_code> Connection::readHead() {
    // Bytes that came after the previous request begin this one.
    if (buffer_.size() > 0) {
        memory_.meterHead(buffered());
        clock([](ClientDeadline& c) { c.received(now()); });
    }
    for (;;) {
        if (buffer_.size() > 0) {
            if (memory_.headTooLarge()) co_return beast::http::error::header_limit;
            // The parsed form of what came is covered before the parser makes it.
            if (!co_await cover()) co_return kBudgetRefused;
            boost::system::error_code ec;
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec && ec != beast::http::error::need_more) co_return ec;
            if (parser_->is_header_done()) break;
        }
        std::size_t before = buffer_.size();
        // Nothing of the next request yet: a graceful stop closes this connection rather than
        // wait for a request it would have to answer.
        const bool waiting = before == 0 && !memory_.headBegun();
        if (waiting) {
            clock_.watch().waitingForRequest(true);
            if (limits_.stopping()) co_return asio::error::eof;
        }
        auto ec = co_await readMore();
        if (waiting) clock_.watch().waitingForRequest(false);
        if (ec) co_return ec;
        memory_.meterHead(buffered().substr(before));
    }
    co_return boost::system::error_code{};
}

std::optional<Refusal> Connection::takeHead() {
    bodyConsumed_ = parser_->is_done();
    expectsContinue_ = false;
    continueSent_ = false;
    mustClose_ = false;
    if (auto refusal = refusalForHead({parser_->framing(), request_.version, parser_->hostHeaders(),
                                       parser_->malformedHost(), request_.method == "CONNECT"}))
        return refusal;
    if (request_.target == "*") return std::nullopt;
    auto target = parseTarget(request_.target);
    if (!target) return Refusal::badRequest;
    request_.path = std::move(target->path);
    request_.rawQuery = std::move(target->rawQuery);
    return std::nullopt;
}

asio::awaitable<BodyRead> Connection::readBody(std::size_t limit) {
    BodyRead result;
    if (bodyConsumed_) co_return result;
    bodyConsumed_ = true;
    limit = std::min(limit, kMaxBodyLimit);
    auto length = parser_->content_length();
    if (length && *length > limit) {
        result.status = BodyRead::Status::tooLarge;
        mustClose_ = true;
        co_return result;
    }
    // The body's storage grows as its bytes come, never ahead of them by more than a read.
    bodyMax_ = length ? *length : limit;
    parser_->keepBody(0);
    if (expectsContinue_ && !continueSent_) {
        continueSent_ = true;
        if (!co_await writer_.writeRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
            result.status = BodyRead::Status::failed;
            mustClose_ = true;
            co_return result;
        }
    }
    parser_->body_limit(limit);
    clock([](ClientDeadline& c) { c.readingBody(now()); });
    boost::system::error_code ec = co_await readRestOfBody();
    clock([](ClientDeadline& c) { c.handling(); });
    if (ec) {
        result.status = ec == beast::http::error::body_limit ? BodyRead::Status::tooLarge
                                                             : BodyRead::Status::failed;
        mustClose_ = true;
        co_return result;
    }
    result.body = parser_->takeBody();
    co_return result;
}

asio::awaitable<MemoryHold> Connection::holdMemory(std::size_t bytes) {
    MemoryHold hold;
    if (co_await cover(bytes)) {
        memory_.handlerHolds(bytes);
        hold = MemoryHold(*this, bytes);
    }
    co_return std::move(hold);
}

void Connection::releaseMemory(std::size_t bytes) {
    if (std::size_t surplus = memory_.handlerReleases(bytes)) limits_.budget().give(surplus);
}

std::function<bool(std::size_t)> Connection::memoryForPeerReplies() {
    // Called on the outbound client's threads while the handler waits for the call: never waits.
    return [this](std::size_t bytes) {
        if (!limits_.budget().tryTake(bytes)) return false;
        peerReplies_ += bytes;
        return true;
    };
}

asio::awaitable<void> Connection::drainUnreadBody() {
    // The client is still waiting for "100 Continue" and has sent no body: don't ask for it.
    if (expectsContinue_ && !continueSent_) {
        mustClose_ = true;
        co_return;
    }
    auto length = parser_->content_length();
    if (length && *length > kDrainLimit) {
        mustClose_ = true;
        co_return;
    }
    bodyConsumed_ = true;
    parser_->discardBody();
    bodyMax_ = 0;
    parser_->body_limit(kDrainLimit);
    clock([](ClientDeadline& c) { c.readingBody(now()); });
    if (co_await readRestOfBody()) mustClose_ = true;
    clock([](ClientDeadline& c) { c.handling(); });
}

asio::awaitable<boost::system::error_code> Connection::readRestOfBody() {
    for (;;) {
        // A small body usually arrives with the head: what is buffered is parsed first, without
        // a trip through the socket's read operation.
        while (!parser_->is_done() && buffer_.size() > 0) {
            if (parser_->atChunkStart()) {
                ChunkCheck check = checkChunkStart(buffered(), parser_->afterChunkData());
                if (check == ChunkCheck::refused) co_return beast::http::error::bad_chunk;
                if (check == ChunkCheck::needMore) break;
            }
            if (!co_await growBody(buffer_.size())) co_return kBudgetRefused;
            boost::system::error_code ec;
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == beast::http::error::need_more) break;
            if (ec) co_return ec;
        }
        if (parser_->is_done()) co_return boost::system::error_code{};
        if (auto ec = co_await readMore()) co_return ec;
    }
}

asio::awaitable<boost::system::error_code> Connection::readMore() {
    const std::size_t size = buffer_.size();
    std::size_t want = std::max(readSize_, buffer_.capacity() - size);
    if (const std::size_t headRoom = kHeadLimit + kReadLimit; !parser_->is_header_done())
        want = std::min(want, headRoom > size ? headRoom - size : 0);
    want = std::min(want, kReadLimit);
    if (want == 0) co_return beast::http::error::header_limit;
    const std::size_t capacity = std::max(buffer_.capacity(), size + want);
    if (capacity > buffer_.capacity()) {
        if (!co_await cover(capacity - buffer_.capacity())) co_return kBudgetRefused;
        // Exactly the room covered: the buffer would otherwise double.
        buffer_.max_size(capacity);
        memory_.setBuffer(capacity);
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), useTuple);
    buffer_.commit(n);
    memory_.setBuffer(buffer_.capacity());
    // A client that fills its reads gets larger ones.
    if (n == want) readSize_ = std::min(2 * readSize_, kReadLimit);
    auto time = now();
    if (n > 0) clock([time](ClientDeadline& c) { c.received(time); });
    if (!ec && clock_.expired(time)) ec = asio::error::timed_out;
    co_return ec;
}

asio::awaitable<bool> Connection::cover(std::size_t more) {
    const std::size_t needed = memory_.toTake(more);
    if (needed == 0) co_return true;
    if (!limits_.budget().tryTake(needed)) {
        clock([](ClientDeadline& c) { c.pause(now()); });
        const bool granted = co_await limits_.budget().take(needed, memory_.held());
        clock([](ClientDeadline& c) { c.resume(now()); });
        if (!granted) {
            refusedForMemory_ = true;
            co_return false;
        }
    }
    memory_.took(needed);
    co_return true;
}

asio::awaitable<bool> Connection::growBody(std::size_t bytes) {
    const std::size_t capacity = parser_->bodyCapacity();
    const std::uint64_t wanted = parser_->bodySize() + bytes;
    if (bodyMax_ == 0 || wanted <= capacity) co_return true;
    // Doubling keeps the copies of a body that grows read by read linear in its size.
    const std::size_t grown = static_cast<std::size_t>(
        std::min<std::uint64_t>(bodyMax_, std::max<std::uint64_t>(wanted, 2 * capacity)));
    if (!co_await cover(grown - capacity)) co_return false;
    parser_->reserveBody(grown);
    memory_.setBody(grown);
    co_return true;
}

void Connection::endRequest() {
    // A reply head that held a huge header (a redirect's Location) is not kept while idle.
    if (head_.capacity() > 64 * 1024) std::string().swap(head_);
    if (buffer_.capacity() > kKeptBuffer) {
        if (buffer_.size() == 0) {
            buffer_ = beast::flat_buffer();
        } else {
            buffer_.shrink_to_fit();
        }
    }
    // Nor is the storage of a large head's texts.
    if (memory_.headBytes() > kKeptBuffer) request_ = Request{};
    readSize_ = kFirstRead;
    buffer_.max_size(std::numeric_limits<std::size_t>::max());
    std::size_t surplus = memory_.endRequest(buffer_.capacity()) + peerReplies_.exchange(0);
    if (surplus > 0) limits_.budget().give(surplus);
}

asio::awaitable<bool> Connection::writeReply(Response& response, bool keepAlive) {
    writeReplyHead(head_, response, {request_.version, keepAlive, currentHttpDate()});
    const bool withBody = request_.method != "HEAD" && bodyAllowed(response.status);
    co_return co_await writer_.write(head_, response, withBody);
}

asio::awaitable<void> Connection::refuse(Refusal refusal) {
    co_await writer_.writeRaw(refusalBytes(refusal));
    if (refusal != Refusal::noMemory) co_return;
    buffer_.clear();
    char dropped[4096];
    boost::system::error_code ec;
    for (std::size_t left = kMaxBodyLimit; left > 0 && !ec;)
        left -= std::min(left, socket_.read_some(asio::buffer(dropped), ec));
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

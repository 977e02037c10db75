#include "http/request_reader.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

#include "http/exchange.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadLimit = ConnectionMemory::kHeadLimit;

ClientDeadline::Clock::time_point now() { return ClientDeadline::Clock::now(); }

}  // namespace

RequestReader::~RequestReader() { limits_.budget().give(memory_.close() + peerReplies_.load()); }

void RequestReader::startRequest() {
    request_.clear();
    parser_.emplace(request_);
    parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser_->body_limit(boost::none);
    noRoom_ = false;
}

asio::awaitable<error_code> RequestReader::readHead() {
    // Bytes that came after the previous request begin this one.
    if (buffer_.size() > 0) {
        memory_.meterHead(buffered());
        clock_.step([](ClientDeadline& c) { c.received(now()); });
    }
    for (;;) {
        if (buffer_.size() > 0) {
            if (memory_.headTooLarge()) co_return beast::http::error::header_limit;
            // The parsed form of what came is covered before the parser makes it.
            if (!co_await cover()) co_return asio::error::no_memory;
            error_code ec;
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec && ec != beast::http::error::need_more) co_return ec;
            if (parser_->is_header_done()) break;
        }
        std::size_t before = buffer_.size();
        if (auto ec = co_await readMore(before == 0 && !memory_.headBegun())) co_return ec;
        memory_.meterHead(buffered().substr(before));
    }
    // A reply may take long to write (a client that reads slowly): a request without a body
    // does not keep a large head's read buffer meanwhile.
    if (parser_->is_done() && buffer_.capacity() > kKeptBuffer) {
        buffer_.shrink_to_fit();
        memory_.setBuffer(buffer_.capacity());
        if (std::size_t surplus = memory_.surplus()) limits_.budget().give(surplus);
    }
    co_return error_code{};
}

asio::awaitable<error_code> RequestReader::readBody(std::size_t limit) {
    auto length = parser_->content_length();
    bodyMax_ = length ? *length : limit;
    parser_->keepBody(0);
    co_return co_await readRestOfBody(limit);
}

asio::awaitable<error_code> RequestReader::skipBody(std::size_t limit) {
    parser_->discardBody();
    bodyMax_ = 0;
    co_return co_await readRestOfBody(limit);
}

asio::awaitable<error_code> RequestReader::readRestOfBody(std::size_t limit) {
    parser_->body_limit(limit);
    clock_.step([](ClientDeadline& c) { c.readingBody(now()); });
    error_code ec = co_await parseBody();
    clock_.step([](ClientDeadline& c) { c.handling(); });
    co_return ec;
}

asio::awaitable<error_code> RequestReader::parseBody() {
    for (;;) {
        // A small body usually arrives with the head: what is buffered is parsed first, without
        // a trip through the socket's read operation.
        while (!parser_->is_done() && buffer_.size() > 0) {
            if (parser_->atChunkStart()) {
                ChunkCheck check = checkChunkStart(buffered(), parser_->afterChunkData());
                if (check == ChunkCheck::refused) co_return beast::http::error::bad_chunk;
                if (check == ChunkCheck::needMore) break;
            }
            if (!co_await growBody(buffer_.size())) co_return asio::error::no_memory;
            error_code ec;
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == beast::http::error::need_more) break;
            if (ec) co_return ec;
        }
        if (parser_->is_done()) co_return error_code{};
        if (auto ec = co_await readMore()) co_return ec;
    }
}

asio::awaitable<error_code> RequestReader::readMore(bool waitingForRequest) {
    const std::size_t size = buffer_.size();
    std::size_t want = std::max(readSize_, buffer_.capacity() - size);
    if (const std::size_t headRoom = kHeadLimit + kReadLimit; !parser_->is_header_done())
        want = std::min(want, headRoom > size ? headRoom - size : 0);
    want = std::min(want, kReadLimit);
    if (want == 0) co_return beast::http::error::header_limit;
    const std::size_t capacity = std::max(buffer_.capacity(), size + want);
    if (capacity > buffer_.capacity()) {
        if (!co_await cover(capacity - buffer_.capacity())) co_return asio::error::no_memory;
        // Exactly the room covered: the buffer would otherwise double.
        buffer_.max_size(capacity);
        memory_.setBuffer(capacity);
    }
    // A graceful stop closes a connection rather than wait for a request it would have to
    // answer, unless that request has arrived. The mark comes before the look at the stop, and
    // both after any wait for the budget: a stop either is seen here or sees the mark, and then
    // cancels the read below on this loop.
    if (waitingForRequest) {
        clock_.watch().waitingForRequest(true);
        if (limits_.stopping() && !unreadBytesQueued(socket_.native_handle())) {
            clock_.watch().waitingForRequest(false);
            co_return asio::error::eof;
        }
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), useTuple);
    if (waitingForRequest) {
        clock_.watch().waitingForRequest(false);
        if (ec == asio::error::operation_aborted) ec = asio::error::eof;
    }
    buffer_.commit(n);
    memory_.setBuffer(buffer_.capacity());
    // A client that fills its reads gets larger ones.
    if (n == want) readSize_ = std::min(2 * readSize_, kReadLimit);
    auto time = now();
    if (n > 0) clock_.step([time](ClientDeadline& c) { c.received(time); });
    if (!ec && clock_.expired(time)) ec = asio::error::timed_out;
    co_return ec;
}

asio::awaitable<bool> RequestReader::cover(std::size_t more) {
    const std::size_t needed = memory_.toTake(more);
    if (needed == 0) co_return true;
    if (!limits_.budget().tryTake(needed)) {
        clock_.step([](ClientDeadline& c) { c.pause(now()); });
        const bool granted = co_await limits_.budget().take(needed, memory_.held());
        clock_.step([](ClientDeadline& c) { c.resume(now()); });
        if (!granted) {
            noRoom_ = true;
            co_return false;
        }
    }
    memory_.took(needed);
    co_return true;
}

asio::awaitable<bool> RequestReader::growBody(std::size_t bytes) {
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

asio::awaitable<bool> RequestReader::hold(std::size_t bytes) {
    const bool covered = co_await cover(bytes);
    if (covered) memory_.handlerHolds(bytes);
    co_return covered;
}

void RequestReader::release(std::size_t bytes) {
    if (std::size_t surplus = memory_.handlerReleases(bytes)) limits_.budget().give(surplus);
}

std::function<bool(std::size_t)> RequestReader::memoryForPeerReplies() {
    return [this](std::size_t bytes) {
        if (!limits_.budget().tryTake(bytes)) return false;
        peerReplies_ += bytes;
        return true;
    };
}

void RequestReader::endRequest() {
    // A large read buffer is not kept while idle.
    if (buffer_.capacity() > kKeptBuffer) {
        if (buffer_.size() == 0) {
            buffer_ = beast::flat_buffer();
        } else {
            buffer_.shrink_to_fit();
        }
    }
    // Nor is the storage of a large head's texts kept while idle.
    if (memory_.headBytes() > kKeptBuffer) request_ = Request{};
    readSize_ = kFirstRead;
    buffer_.max_size(std::numeric_limits<std::size_t>::max());
    std::size_t surplus = memory_.endRequest(buffer_.capacity()) + peerReplies_.exchange(0);
    if (surplus > 0) limits_.budget().give(surplus);
}

void RequestReader::dropPending() {
    buffer_.clear();
    char dropped[4096];
    error_code ec;
    // The connection's socket does not block: this takes what has come, and stops at the first
    // read that would wait.
    for (std::size_t left = kMaxBodyLimit; left > 0 && !ec;)
        left -= std::min(left, socket_.read_some(asio::buffer(dropped), ec));
}

}  // namespace http

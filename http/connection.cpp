#include "http/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "common/ascii.hpp"
#include "http/client_deadline.hpp"
#include "http/connection_memory.hpp"
#include "http/http_date.hpp"
#include "http/plain_error.hpp"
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
// Pieces of a streamed body written before the connection lets others on its thread run.
constexpr std::size_t kPiecesPerTurn = 64;
// Reads start this small and double while the client fills them, up to kReadLimit: a client
// that trickles its bytes makes the connection hold little more than it sent.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kReadLimit = 64 * 1024;
// A read buffer this large is kept between requests; a larger one goes with its request.
constexpr std::size_t kKeptBuffer = 4096;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kMissingHost =
    "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: missing required Host header";
constexpr std::string_view kMalformedHost =
    "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: malformed Host header";
constexpr std::string_view kTooManyHosts =
    "HTTP/1.1 400 Bad Request: too many Host headers\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: too many Host headers";
constexpr std::string_view kUnsupportedTransferEncoding =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nUnsupported transfer encoding";
// A request that waited for the memory budget past the budget's wait limit.
constexpr std::string_view kNoMemory =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nRetry-After: 10\r\n\r\n503 Service Unavailable";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

// The Date header's value, formatted once per second per thread.
std::string_view currentDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        text = formatHttpDate(now);
        cachedSecond = now;
    }
    return text;
}

bool hasToken(std::string_view list, std::string_view token) {
    // Comma-separated, case-insensitive, optional white space.
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (common::equalsIgnoringAsciiCase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The memory budget refused a request that waited for it too long.
const boost::system::error_code kBudgetRefused = asio::error::no_memory;

bool isDisconnect(const boost::system::error_code& ec) {
    return ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
           ec == asio::error::timed_out;
}

ClientDeadline::Clock::time_point now() { return ClientDeadline::Clock::now(); }

class Connection final : public Exchange {
  public:
    Connection(tcp::socket socket, const Router& router, ClientLimits& limits)
        : socket_(std::move(socket)),
          router_(router),
          limits_(limits),
          watch_(limits, socket_.native_handle()) {}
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
    // Fills request_ from the parsed head; an empty text on success, else the raw refusal.
    std::string_view takeHead();
    asio::awaitable<void> drainUnreadBody();
    // Reads the body the parser expects, up to its body limit, from the buffer and then the socket.
    asio::awaitable<boost::system::error_code> readRestOfBody();
    // Reads the client's next bytes into the buffer, as many as the connection may hold.
    asio::awaitable<boost::system::error_code> readMore();
    asio::awaitable<bool> writeReply(Response& response, bool keepAlive);
    asio::awaitable<bool> writeRaw(std::string_view bytes);
    // Answers 503 to a request the budget had no room for, and drops the bytes the client has
    // sent meanwhile (into no memory of the budget's), so that closing does not reset the
    // connection before the client has read the answer.
    asio::awaitable<void> refuseForMemory();
    asio::awaitable<bool> sendFile(const FileSlice& slice);
    using Buffers = boost::container::small_vector<asio::const_buffer, 8>;
    // Sends all of `buffers`, consuming them: one direct send, and only what the socket does not
    // take at once waits for it.
    asio::awaitable<bool> sendAll(Buffers& buffers, int flags);
    // Waits until the client's socket takes bytes again; false once it cannot or the client's
    // time is up. The client's write time restarts when it took bytes since the last wait.
    asio::awaitable<bool> waitWritable(bool tookBytes);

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
        step(clock_);
        watch_.set(clock_.deadline());
    }
    std::string_view buffered() const {
        auto data = buffer_.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    tcp::socket socket_;
    const Router& router_;
    ClientLimits& limits_;
    ClientLimits::Watch watch_;
    ClientDeadline clock_;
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
    watch_.stop();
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
    boost::system::error_code ec = co_await readHead();
    if (ec) {
        if (isDisconnect(ec)) co_return false;
        if (ec == kBudgetRefused) {
            co_await refuseForMemory();
        } else if (ec == beast::http::error::header_limit) {
            co_await writeRaw(kHeaderTooLarge);
        } else if (ec == beast::http::error::bad_transfer_encoding &&
                   parser_->framingOfBadTransferEncoding() ==
                       Framing::unsupportedTransferEncoding) {
            co_await writeRaw(kUnsupportedTransferEncoding);
        } else {
            co_await writeRaw(kBadRequest);
        }
        co_return false;
    }

    if (std::string_view refusal = takeHead(); !refusal.empty()) {
        co_await writeRaw(refusal);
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
    const std::string* expect = request_.headers.find("Expect");
    if (expect && request_.version >= 11 && hasToken(*expect, "100-continue")) {
        expectsContinue_ = true;
        response = co_await router_.route(*this);
    } else if (expect && request_.version >= 11 && !expect->empty()) {
        response.status = 417;
        response.closeAfter = true;
    } else {
        response = co_await router_.route(*this);
    }

    if (!bodyConsumed_ && !mustClose_ && !response.closeAfter) co_await drainUnreadBody();
    if (refusedForMemory_) {
        co_await refuseForMemory();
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
            watch_.waitingForRequest(true);
            if (limits_.stopping()) co_return asio::error::eof;
        }
        auto ec = co_await readMore();
        if (waiting) watch_.waitingForRequest(false);
        if (ec) co_return ec;
        memory_.meterHead(buffered().substr(before));
    }
    co_return boost::system::error_code{};
}

std::string_view Connection::takeHead() {
    bodyConsumed_ = parser_->is_done();
    expectsContinue_ = false;
    continueSent_ = false;
    mustClose_ = false;

    // Before anything else: whatever the framing leaves in doubt is refused unread.
    switch (parser_->framing()) {
        case Framing::ok:
            break;
        case Framing::unsupportedTransferEncoding:
            return kUnsupportedTransferEncoding;
        case Framing::malformed:
            return kBadRequest;
    }
    if (request_.version != 10 && request_.version != 11) return kBadRequest;
    std::size_t hosts = parser_->hostHeaders();
    if (request_.version >= 11 && hosts == 0 && request_.method != "CONNECT") return kMissingHost;
    if (hosts == 1 && parser_->malformedHost()) return kMalformedHost;
    if (hosts > 1) return kTooManyHosts;
    if (request_.target == "*") return {};
    auto target = parseTarget(request_.target);
    if (!target) return kBadRequest;
    request_.path = std::move(target->path);
    request_.rawQuery = std::move(target->rawQuery);
    return {};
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
        if (!co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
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
    std::string& head = head_;
    head.clear();
    head += request_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(response.status);
    head.push_back(' ');
    head += statusText(response.status);
    head += "\r\n";

    // Sorted by name, equal names in the order they were added (an insertion sort: a reply has
    // a handful of headers, and std::stable_sort would allocate a buffer for them).
    boost::container::small_vector<const Header*, 16> headers;
    for (const auto& h : response.headers.all()) {
        auto at = headers.end();
        while (at != headers.begin() && h.name < (*(at - 1))->name) --at;
        headers.insert(at, &h);
    }
    for (const Header* h : headers) {
        head += h->name;
        head += ": ";
        head += h->value;
        head += "\r\n";
    }
    std::uint64_t bodySize = response.bodySize();
    bool bodyAllowed = response.status != 304 && response.status != 204 && response.status >= 200;
    if (response.sendContentLength && bodyAllowed) {
        head += "Content-Length: ";
        head += std::to_string(bodySize);
        head += "\r\n";
    }
    if (!keepAlive && request_.version >= 11) head += "Connection: close\r\n";
    if (keepAlive && request_.version == 10) head += "Connection: keep-alive\r\n";
    head += "Date: ";
    head += currentDate();
    head += "\r\n\r\n";

    bool withBody = request_.method != "HEAD" && bodyAllowed;
    Buffers gathered;
    gathered.push_back(asio::buffer(head));
    std::size_t piece = 0;
    if (withBody) {
        for (; piece < response.body.size(); ++piece) {
            if (const auto* text = std::get_if<std::string>(&response.body[piece])) {
                if (!text->empty()) gathered.push_back(asio::buffer(*text));
                continue;
            }
            if (const auto* slice = std::get_if<FileSlice>(&response.body[piece])) {
                // MSG_MORE: a file comes next, so the kernel holds a partial segment for it and
                // the head and a small file leave in one segment instead of two.
                if (!co_await sendAll(gathered, MSG_MORE)) co_return false;
                if (!co_await sendFile(*slice)) co_return false;
                continue;
            }
            auto& stream = *std::get<std::unique_ptr<PieceStream>>(response.body[piece]);
            std::string_view text;
            FileSlice slice;
            for (std::size_t made = 1; stream.next(text, slice); ++made) {
                if (!text.empty()) gathered.push_back(asio::buffer(text));
                // The stream reuses the text's storage for its next piece: it leaves first.
                if (!co_await sendAll(gathered, slice.length > 0 ? MSG_MORE : 0)) co_return false;
                if (slice.length > 0 && !co_await sendFile(slice)) co_return false;
                // A stream may make hundreds of thousands of small pieces, and a socket with room
                // takes them without waiting: other connections on this thread get their turn.
                if (made % kPiecesPerTurn == 0) co_await asio::post(useTuple);
            }
        }
    }
    co_return co_await sendAll(gathered, 0);
}

asio::awaitable<bool> Connection::sendAll(Buffers& buffers, int flags) {
    bool tookBytes = true;
    while (!buffers.empty()) {
        boost::system::error_code ec;
        std::size_t sent = socket_.send(buffers, flags, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            sent = 0;
        } else if (ec) {
            co_return false;
        }
        tookBytes = tookBytes || sent > 0;
        // Drop what was sent, in place.
        std::size_t first = 0;
        while (first < buffers.size() && sent >= buffers[first].size())
            sent -= buffers[first++].size();
        buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(first));
        if (buffers.empty()) break;
        buffers.front() += sent;
        if (!co_await waitWritable(tookBytes)) co_return false;
        tookBytes = false;
    }
    co_return true;
}

asio::awaitable<bool> Connection::waitWritable(bool tookBytes) {
    if (tookBytes) clock([](ClientDeadline& c) { c.writing(now()); });
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, useTuple);
    co_return !ec && !clock_.expired(now());
}

asio::awaitable<bool> Connection::sendFile(const FileSlice& slice) {
    off_t offset = static_cast<off_t>(slice.offset);
    std::uint64_t left = slice.length;
    bool tookBytes = true;
    while (left > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
        ssize_t n = ::sendfile(socket_.native_handle(), slice.file->fd(), &offset, chunk);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            tookBytes = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!co_await waitWritable(tookBytes)) co_return false;
            tookBytes = false;
            continue;
        }
        // An error, or the file shrank under us: the promised length can't be kept.
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Connection::refuseForMemory() {
    co_await writeRaw(kNoMemory);
    buffer_.clear();
    char dropped[4096];
    boost::system::error_code ec;
    for (std::size_t left = kMaxBodyLimit; left > 0 && !ec;)
        left -= std::min(left, socket_.read_some(asio::buffer(dropped), ec));
}

asio::awaitable<bool> Connection::writeRaw(std::string_view bytes) {
    Buffers buffers{asio::buffer(bytes)};
    co_return co_await sendAll(buffers, 0);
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

#include "http/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/container/small_vector.hpp>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/plain_error.hpp"
#include "http/request_target.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Request line plus headers may take 1 MiB + 4 KiB.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
// A body the handler left unread is drained when it is this small; otherwise the connection
// is closed after the reply.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// Pieces of a streamed body written before the connection lets others on its thread run.
constexpr std::size_t kPiecesPerTurn = 64;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kMissingHost =
    "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: missing required Host header";
constexpr std::string_view kTooManyHosts =
    "HTTP/1.1 400 Bad Request: too many Host headers\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: too many Host headers";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

// The Date header's value, formatted once per second per thread.
std::string_view currentDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local char text[64];
    thread_local std::size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cachedSecond = now;
    }
    return {text, length};
}

bool hasToken(std::string_view list, std::string_view token) {
    // Comma-separated, case-insensitive, optional white space.
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.size() == token.size() &&
            std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Parses a request straight into the Request handlers see: no intermediate header store (Beast's
// own one caps a single field at 64 KiB, where the head as a whole may take 1 MiB + 4 KiB), and
// the body into a string, or nowhere while an unread body is being drained.
class RequestParser final : public beast::http::basic_parser<true> {
  public:
    explicit RequestParser(Request& request) : request_(request) {}

    std::size_t hostHeaders() const { return hosts_; }
    std::string takeBody() { return std::move(body_); }
    void discardBody() { keepBody_ = false; }

  private:
    void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                         int version, boost::system::error_code&) override {
        request_.method.assign(method.data(), method.size());
        request_.target.assign(target.data(), target.size());
        request_.version = static_cast<unsigned>(version);
    }
    void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(beast::http::field name, beast::string_view nameString,
                       beast::string_view value, boost::system::error_code&) override {
        if (name == beast::http::field::host) ++hosts_;
        request_.headers.add(nameString, value);
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::system::error_code&) override {
        if (keepBody_ && length)
            body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
    }
    std::size_t on_body_impl(beast::string_view piece, boost::system::error_code&) override {
        if (keepBody_) body_.append(piece.data(), piece.size());
        return piece.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view,
                              boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece,
                                   boost::system::error_code& ec) override {
        return on_body_impl(piece, ec);
    }
    void on_finish_impl(boost::system::error_code&) override {}

    Request& request_;
    std::string body_;
    std::size_t hosts_ = 0;
    bool keepBody_ = true;
};

bool isDisconnect(const boost::system::error_code& ec) {
    return ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

class Connection final : public Exchange {
  public:
    Connection(tcp::socket socket, const Router& router)
        : socket_(std::move(socket)), router_(router) {}

    asio::awaitable<void> run();

    const Request& request() const override { return request_; }
    asio::awaitable<BodyRead> readBody(std::size_t limit) override;

  private:
    using Parser = RequestParser;

    // Reads and answers one request; false when the connection must close.
    asio::awaitable<bool> serveOne();
    // Fills request_ from the parsed head; an empty text on success, else the raw refusal.
    std::string_view takeHead();
    asio::awaitable<Response> route();
    asio::awaitable<void> drainUnreadBody();
    // Reads the body the parser expects, up to its body limit, from the buffer and then the socket.
    asio::awaitable<boost::system::error_code> readRestOfBody();
    asio::awaitable<bool> writeReply(Response& response, bool keepAlive);
    asio::awaitable<bool> writeRaw(std::string_view bytes);
    asio::awaitable<bool> sendFile(const FileSlice& slice);

    tcp::socket socket_;
    const Router& router_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    Request request_;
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
    while (co_await serveOne()) {
        // A connection that once took a huge header should not keep the memory while idle.
        if (buffer_.capacity() > 64 * 1024 && buffer_.size() == 0) buffer_ = beast::flat_buffer();
        if (head_.capacity() > 64 * 1024) std::string().swap(head_);
    }
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

asio::awaitable<bool> Connection::serveOne() {
    // The request record is reused from one request to the next, keeping its storage.
    request_.clear();
    parser_.emplace(request_);
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    auto [ec, n] = co_await beast::http::async_read_header(socket_, buffer_, *parser_, useTuple);
    if (ec) {
        if (isDisconnect(ec)) co_return false;
        if (ec == beast::http::error::header_limit) {
            co_await writeRaw(kHeaderTooLarge);
        } else {
            co_await writeRaw(kBadRequest);
        }
        co_return false;
    }

    if (std::string_view refusal = takeHead(); !refusal.empty()) {
        co_await writeRaw(refusal);
        co_return false;
    }

    Response response;
    const std::string* expect = request_.headers.find("Expect");
    if (expect && request_.version >= 11 && hasToken(*expect, "100-continue")) {
        expectsContinue_ = true;
        response = co_await route();
    } else if (expect && request_.version >= 11 && !expect->empty()) {
        response.status = 417;
        response.closeAfter = true;
    } else {
        response = co_await route();
    }

    if (!bodyConsumed_ && !mustClose_ && !response.closeAfter) co_await drainUnreadBody();
    bool keepAlive = parser_->keep_alive() && !response.closeAfter && !mustClose_;
    bool written = co_await writeReply(response, keepAlive);
    co_return written&& keepAlive;
}

std::string_view Connection::takeHead() {
    bodyConsumed_ = parser_->is_done();
    expectsContinue_ = false;
    continueSent_ = false;
    mustClose_ = false;

    if (request_.version != 10 && request_.version != 11) return kBadRequest;
    std::size_t hosts = parser_->hostHeaders();
    if (request_.version >= 11 && hosts == 0 && request_.method != "CONNECT") return kMissingHost;
    if (hosts > 1) return kTooManyHosts;
    if (request_.target == "*") return {};
    auto target = parseTarget(request_.target);
    if (!target) return kBadRequest;
    request_.path = std::move(target->path);
    request_.rawQuery = std::move(target->rawQuery);
    request_.hasQuery = target->hasQuery;
    return {};
}

asio::awaitable<Response> Connection::route() {
    Response response;
    if (request_.target == "*") {
        if (request_.method != "OPTIONS") {
            response.status = 400;
            if (request_.version >= 11) response.closeAfter = true;
        }
        co_return response;
    }

    // Most paths are clean already: checked without building the clean one.
    if (!isCleanPath(request_.path)) {
        const std::string clean = cleanPath(request_.path);
        std::string location;
        appendEscapedPath(location, clean);
        if (!request_.rawQuery.empty()) location += "?" + request_.rawQuery;
        response.status = 301;
        response.headers.set("Location", location);
        if (request_.method == "GET" || request_.method == "HEAD")
            response.headers.set("Content-Type", "text/html; charset=utf-8");
        if (request_.method == "GET") {
            std::string body = "<a href=\"";
            appendHtmlEscaped(body, location);
            body += "\">Moved Permanently</a>.\n\n";
            response.setBody(std::move(body));
        }
        co_return response;
    }

    const Handler* handler = router_.find(request_.path);
    if (!handler) {
        setPlainError(response, 404, "404 page not found");
        co_return response;
    }
    try {
        response = co_await (*handler)(*this);
    } catch (...) {
        // A failing handler costs this connection only.
        response = Response{};
        setPlainError(response, 500, "500 Internal Server Error");
        response.closeAfter = true;
    }
    co_return response;
}

asio::awaitable<BodyRead> Connection::readBody(std::size_t limit) {
    BodyRead result;
    if (bodyConsumed_) co_return result;
    bodyConsumed_ = true;
    auto length = parser_->content_length();
    if (length && *length > limit) {
        result.status = BodyRead::Status::tooLarge;
        mustClose_ = true;
        co_return result;
    }
    if (expectsContinue_ && !continueSent_) {
        continueSent_ = true;
        if (!co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
            result.status = BodyRead::Status::failed;
            mustClose_ = true;
            co_return result;
        }
    }
    parser_->body_limit(limit);
    boost::system::error_code ec = co_await readRestOfBody();
    if (ec) {
        result.status = ec == beast::http::error::body_limit ? BodyRead::Status::tooLarge
                                                             : BodyRead::Status::failed;
        mustClose_ = true;
        co_return result;
    }
    result.body = parser_->takeBody();
    co_return result;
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
    parser_->body_limit(kDrainLimit);
    if (co_await readRestOfBody()) mustClose_ = true;
}

asio::awaitable<boost::system::error_code> Connection::readRestOfBody() {
    // A small body usually arrives with the head: what is buffered is parsed here, without a
    // trip through the socket's read operation (which, having nothing to wait for, would still
    // complete through the scheduler's queue).
    boost::system::error_code ec;
    while (!parser_->is_done() && buffer_.size() > 0) {
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == beast::http::error::need_more) {
            ec = {};
            break;
        }
        if (ec || used == 0) break;
    }
    if (ec || parser_->is_done()) co_return ec;
    auto [readError, n] = co_await beast::http::async_read(socket_, buffer_, *parser_, useTuple);
    co_return readError;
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
    boost::container::small_vector<asio::const_buffer, 8> gathered;
    gathered.push_back(asio::buffer(head));
    std::size_t piece = 0;
    // The gathered pieces go out with one direct send; only what the socket does not take at once
    // waits for it. moreFollows: a file comes next, so the kernel holds a partial segment for it
    // and the head and a small file leave in one segment instead of two.
    auto flush = [&](bool moreFollows) -> asio::awaitable<bool> {
        if (gathered.empty()) co_return true;
        std::size_t total = asio::buffer_size(gathered);
        boost::system::error_code ec;
        std::size_t sent = socket_.send(gathered, moreFollows ? MSG_MORE : 0, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
        if (ec) sent = 0;
        if (sent < total) {
            // What is left to send, in place: the list is emptied right after anyway.
            std::size_t skip = sent;
            std::size_t first = 0;
            while (skip >= gathered[first].size()) skip -= gathered[first++].size();
            gathered.erase(gathered.begin(), gathered.begin() + static_cast<std::ptrdiff_t>(first));
            gathered.front() += skip;
            auto [ec, n] = co_await asio::async_write(
                socket_, std::span<const asio::const_buffer>(gathered.data(), gathered.size()),
                useTuple);
            if (ec) co_return false;
        }
        gathered.clear();
        co_return true;
    };
    if (withBody) {
        for (; piece < response.body.size(); ++piece) {
            if (const auto* text = std::get_if<std::string>(&response.body[piece])) {
                if (!text->empty()) gathered.push_back(asio::buffer(*text));
                continue;
            }
            if (const auto* slice = std::get_if<FileSlice>(&response.body[piece])) {
                if (!co_await flush(true)) co_return false;
                if (!co_await sendFile(*slice)) co_return false;
                continue;
            }
            auto& stream = *std::get<std::unique_ptr<PieceStream>>(response.body[piece]);
            std::string_view text;
            FileSlice slice;
            for (std::size_t made = 1; stream.next(text, slice); ++made) {
                if (!text.empty()) gathered.push_back(asio::buffer(text));
                // The stream reuses the text's storage for its next piece: it leaves first.
                if (!co_await flush(slice.length > 0)) co_return false;
                if (slice.length > 0 && !co_await sendFile(slice)) co_return false;
                // A stream may make hundreds of thousands of small pieces, and a socket with room
                // takes them without waiting: other connections on this thread get their turn.
                if (made % kPiecesPerTurn == 0) co_await asio::post(useTuple);
            }
        }
    }
    co_return co_await flush(false);
}

asio::awaitable<bool> Connection::sendFile(const FileSlice& slice) {
    off_t offset = static_cast<off_t>(slice.offset);
    std::uint64_t left = slice.length;
    while (left > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
        ssize_t n = ::sendfile(socket_.native_handle(), slice.file->fd(), &offset, chunk);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, useTuple);
            if (ec) co_return false;
            continue;
        }
        // An error, or the file shrank under us: the promised length can't be kept.
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> Connection::writeRaw(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), useTuple);
    co_return !ec;
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
    Connection connection(std::move(socket), router);
    try {
        co_await connection.run();
    } catch (...) {
        // Out of memory or a fault in one connection ends that connection, not the process.
    }
}

}  // namespace http

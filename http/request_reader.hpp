#pragma once
// A connection's read side: the client's bytes come into one read buffer and go through the
// request's parser, and everything a request makes the process hold (the buffer, the parsed head,
// the body, what the handler builds from it) is taken from the memory budget before it is
// allocated. A wait for room is not the client's time. Reads start small and grow while the
// client fills them, so a client that trickles its bytes makes the connection hold little more
// than it sent.
//
// Once the budget refuses room within its wait limit, the request has none (noRoom()): every read
// of it ends, and it is answered 503 whatever else happens.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/client_clock.hpp"
#include "http/client_limits.hpp"
#include "http/connection_memory.hpp"
#include "http/message.hpp"
#include "http/request_parser.hpp"

namespace http {

class RequestReader {
  public:
    RequestReader(boost::asio::ip::tcp::socket& socket, ClientClock& clock, ClientLimits& limits)
        : socket_(socket), clock_(clock), limits_(limits) {}
    // All the connection took from the budget goes back.
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Begins the next request: a new parser over the request record, whose storage is reused.
    void startRequest();
    // Reads until the parser has the whole head: the parser's error, the socket's, header_limit
    // for a head too large to hold, eof when a graceful stop finds no request begun, no_memory
    // when there was no room.
    boost::asio::awaitable<boost::system::error_code> readHead();
    Request& request() { return request_; }
    const Request& request() const { return request_; }
    const RequestParser& parser() const { return *parser_; }

    // Reads the rest of the body, kept in storage that grows as its bytes come, never ahead of
    // them by more than a read; body_limit past `limit` bytes.
    boost::asio::awaitable<boost::system::error_code> readBody(std::size_t limit);
    std::string takeBody() { return parser_->takeBody(); }
    // Reads the rest of the body and drops it; body_limit past `limit` bytes.
    boost::asio::awaitable<boost::system::error_code> skipBody(std::size_t limit);

    // Room for what the handler builds from the request; false when the budget had none.
    boost::asio::awaitable<bool> hold(std::size_t bytes);
    void release(std::size_t bytes);
    // Takes room for peers' replies to the handler's calls, on the outbound client's threads:
    // never waits. Held until the request ends.
    std::function<bool(std::size_t)> memoryForPeerReplies();

    // The budget refused this request room.
    bool noRoom() const { return noRoom_; }
    // The request is answered: what it took goes back, and storage sized for it goes.
    void endRequest();
    // After the client was told there is no room: drops the bytes it has sent meanwhile, into no
    // memory of the budget's, so that closing does not reset the connection before the client
    // has read the answer.
    void dropPending();

    const ConnectionMemory& memory() const { return memory_; }

  private:
    // Reads start this small and double while the client fills them, up to kReadLimit.
    static constexpr std::size_t kFirstRead = 1024;
    static constexpr std::size_t kReadLimit = 64 * 1024;
    // A read buffer this large is kept between requests; a larger one goes with its request.
    static constexpr std::size_t kKeptBuffer = 4096;

    // Reads the body the parser expects, up to `limit` bytes, on the client's body clock.
    boost::asio::awaitable<boost::system::error_code> readRestOfBody(std::size_t limit);
    // Parses the body from the buffer, reading more from the socket as the parser needs it.
    boost::asio::awaitable<boost::system::error_code> parseBody();
    // Reads the client's next bytes into the buffer, as many as the connection may hold. While
    // `waitingForRequest` (none of the next request read yet) a graceful stop ends the read with
    // eof, unless that request has arrived.
    boost::asio::awaitable<boost::system::error_code> readMore(bool waitingForRequest = false);
    // Takes from the budget what the connection needs before it allocates `more` bytes, waiting
    // for it if it must; false when the budget refused it.
    boost::asio::awaitable<bool> cover(std::size_t more = 0);
    // Makes the body's storage hold `bytes` more than it has, taking its room from the budget.
    boost::asio::awaitable<bool> growBody(std::size_t bytes);
    // Gives the budget the steps no longer needed after storage was freed.
    void giveSurplus();
    std::string_view buffered() const {
        auto data = buffer_.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    boost::asio::ip::tcp::socket& socket_;
    ClientClock& clock_;
    ClientLimits& limits_;
    boost::beast::flat_buffer buffer_;
    Request request_;
    std::optional<RequestParser> parser_;
    ConnectionMemory memory_;
    bool noRoom_ = false;
    // What peers' replies to the handler's calls hold, taken from the budget as they arrive.
    std::atomic<std::size_t> peerReplies_{0};
    std::size_t readSize_ = kFirstRead;
    std::uint64_t bodyMax_ = 0;  // the most the body being read can come to
};

}  // namespace http

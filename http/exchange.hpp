#pragma once
// What a handler gets for one request: the request head, and the body on demand.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "http/message.hpp"

namespace http {

// The most of a body any handler may read: the connection plans its memory for it.
inline constexpr std::size_t kMaxBodyLimit = 1024 * 1024;

struct BodyRead {
    enum class Status { complete, failed, tooLarge };
    Status status = Status::complete;
    std::string body;
};

class MemoryHold;

class Exchange {
  public:
    virtual ~Exchange() = default;
    virtual const Request& request() const = 0;
    // Reads the whole request body. "100 Continue" is sent first when the client asked for it.
    // A body longer than `limit` (at most kMaxBodyLimit) is not read: the result is tooLarge and
    // the connection is closed after the reply.
    virtual boost::asio::awaitable<BodyRead> readBody(std::size_t limit) = 0;
    // Takes room in the process's memory budget for `bytes` the handler is about to build from
    // the request (copies, bodies of calls to peers), held until the MemoryHold goes. An empty
    // hold when the budget stayed full for its wait limit: the handler should give up, and the
    // client gets 503 whatever it returns.
    virtual boost::asio::awaitable<MemoryHold> holdMemory(std::size_t bytes) = 0;
    // For peers' replies to the calls the handler makes: takes room for `bytes` more of them,
    // from any thread, without waiting; false when there is none (the call should then fail).
    // Held until the reply to the client is written.
    virtual std::function<bool(std::size_t)> memoryForPeerReplies() = 0;

  private:
    friend class MemoryHold;
    virtual void releaseMemory(std::size_t bytes) = 0;
};

// Room a handler holds in the memory budget; given back when the hold is destroyed, which is
// when what it was taken for has been freed.
class MemoryHold {
  public:
    MemoryHold() = default;
    MemoryHold(Exchange& exchange, std::size_t bytes) : exchange_(&exchange), bytes_(bytes) {}
    MemoryHold(MemoryHold&& other) noexcept
        : exchange_(std::exchange(other.exchange_, nullptr)), bytes_(other.bytes_) {}
    MemoryHold& operator=(MemoryHold&& other) noexcept {
        if (this != &other) {
            release();
            exchange_ = std::exchange(other.exchange_, nullptr);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    ~MemoryHold() { release(); }
    // Whether the room was granted.
    explicit operator bool() const { return exchange_ != nullptr; }
    // For what the reply itself holds: the room goes back once the reply is written.
    void keepUntilReplyWritten() { exchange_ = nullptr; }

  private:
    void release() {
        if (exchange_) std::exchange(exchange_, nullptr)->releaseMemory(bytes_);
    }

    Exchange* exchange_ = nullptr;
    std::size_t bytes_ = 0;
};

using Handler = std::function<boost::asio::awaitable<Response>(Exchange&)>;

}  // namespace http

#pragma once
// What a handler gets for one request: the request head, and the body on demand.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "http/message.hpp"

namespace http {

// The most of a body any handler may read: the connection plans its memory for it.
inline constexpr std::size_t kMaxBodyLimit = 1024 * 1024;

struct BodyRead {
    enum class Status { complete, failed, tooLarge };
    Status status = Status::complete;
    std::string body;
};

class Exchange {
  public:
    virtual ~Exchange() = default;
    virtual const Request& request() const = 0;
    // Reads the whole request body. "100 Continue" is sent first when the client asked for it.
    // A body longer than `limit` (at most kMaxBodyLimit) is not read: the result is tooLarge and
    // the connection is closed after the reply.
    virtual boost::asio::awaitable<BodyRead> readBody(std::size_t limit) = 0;
};

using Handler = std::function<boost::asio::awaitable<Response>(Exchange&)>;

}  // namespace http

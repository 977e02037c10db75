#pragma once
// Writes replies to a client's socket without holding a thread: one direct send, and only what
// the socket does not take at once waits for it; files go by sendfile. Waiting for the client to
// take bytes is the client's time (its clock's write limit).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/container/small_vector.hpp>
#include <string_view>

#include "http/client_clock.hpp"
#include "http/message.hpp"

namespace http {

class ReplyWriter {
  public:
    ReplyWriter(boost::asio::ip::tcp::socket& socket, ClientClock& clock)
        : socket_(socket), clock_(clock) {}

    // The head, then the response's body pieces when `withBody`. False once the client cannot
    // take them (gone, or out of time).
    boost::asio::awaitable<bool> write(std::string_view head, Response& response, bool withBody);
    boost::asio::awaitable<bool> writeRaw(std::string_view bytes);

  private:
    using Buffers = boost::container::small_vector<boost::asio::const_buffer, 8>;
    // Sends all of `buffers`, consuming them.
    boost::asio::awaitable<bool> sendAll(Buffers& buffers, int flags);
    boost::asio::awaitable<bool> sendFile(const FileSlice& slice);
    // Waits until the socket takes bytes again; false once it cannot or the client's time is
    // up. The client's write time restarts when it took bytes since the last wait.
    boost::asio::awaitable<bool> waitWritable(bool tookBytes);

    boost::asio::ip::tcp::socket& socket_;
    ClientClock& clock_;
};

}  // namespace http

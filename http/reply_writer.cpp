#include "http/reply_writer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <variant>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// Pieces of a streamed body written before the connection lets others on its thread run.
constexpr std::size_t kPiecesPerTurn = 64;

}  // namespace

asio::awaitable<bool> ReplyWriter::write(std::string_view head, Response& response, bool withBody) {
    Buffers gathered;
    gathered.push_back(asio::buffer(head));
    if (withBody) {
        for (auto& piece : response.body) {
            if (const auto* text = std::get_if<std::string>(&piece)) {
                if (!text->empty()) gathered.push_back(asio::buffer(*text));
                continue;
            }
            if (const auto* slice = std::get_if<FileSlice>(&piece)) {
                // MSG_MORE: a file comes next, so the kernel holds a partial segment for it and
                // the head and a small file leave in one segment instead of two.
                if (!co_await sendAll(gathered, MSG_MORE)) co_return false;
                if (!co_await sendFile(*slice)) co_return false;
                continue;
            }
            auto& stream = *std::get<std::unique_ptr<PieceStream>>(piece);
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

asio::awaitable<bool> ReplyWriter::writeRaw(std::string_view bytes) {
    Buffers buffers{asio::buffer(bytes)};
    co_return co_await sendAll(buffers, 0);
}

asio::awaitable<bool> ReplyWriter::sendAll(Buffers& buffers, int flags) {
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

asio::awaitable<bool> ReplyWriter::waitWritable(bool tookBytes) {
    if (tookBytes) clock_.step([](ClientDeadline& c) { c.writing(ClientClock::Clock::now()); });
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, useTuple);
    co_return !ec && !clock_.expired(ClientClock::Clock::now());
}

asio::awaitable<bool> ReplyWriter::sendFile(const FileSlice& slice) {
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

}  // namespace http

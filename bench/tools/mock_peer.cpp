// Mock peers of the requests-in-flight benchmark (bench/inflight.sh), on loopback.
//
//   mock_peer kb PORT DELAY
//       the knowledge base: plain HTTP/1.1 with keep-alive, answering every POST with two
//       records DELAY seconds after it arrived.
//   mock_peer model BACKEND_PORT TUNNEL_PORT TLS_PORT [DELAY]
//       the model side: an HTTP/1.1 backend answering a chat completion at once, or DELAY
//       seconds after it arrived (nghttpx, which terminates TLS and offers h2 by ALPN, forwards
//       to it), and a CONNECT proxy that opens every tunnel, whatever its target, to nghttpx on
//       TLS_PORT.
//   mock_peer kb-h2 PORT DELAY CERT KEY
//   mock_peer model-h2 TUNNEL_PORT TLS_PORT DELAY CERT KEY
//       the same peers reached as a hosted service is, over TLS with HTTP/2 (ALPN h2, H2_STREAMS
//       streams per connection, 100 by default), served by the mock itself with no proxy in front: the
//       knowledge base on PORT; the model on TLS_PORT, behind the CONNECT proxy on TUNNEL_PORT.
//       CERT is the certificate chain (PEM), KEY its private key.
//
// It runs WORKERS threads (the machine's cores by default), each with its own io_context and
// its own listening socket on every port (SO_REUSEPORT: the kernel spreads the connections over
// the threads' accept queues), so that the mock is not what bounds a burst. It prints
// "ready workers=N" once every socket listens, then, a second after each burst of requests has
// stopped coming, "arrivals=N spread_ms p50=.. p90=.. p99=.. max=.. per_worker=A/B/..": how
// long after the burst's first request the others arrived (the time the gateway took to hand
// them all out) and how many reached each thread. SIGTERM or SIGINT stops it.

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "shared.hpp"


#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one clock for every thread

namespace {

constexpr std::string_view kRecords =
    R"json({"query": {"content": "q"}, "records": [{"segment": {"content": "《诗经·小雅·鹿鸣》呦呦鹿鸣，食野之苹。", "position": 0}, "score": 0.9}, {"segment": {"content": "《楚辞·九歌》吉日兮辰良，穆将愉兮上皇。", "position": 1}, "score": 0.8}]})json";
constexpr std::string_view kChat =
    R"json({"choices": [{"message": {"content": "[{\"name\": \"鹿鸣\", \"pinyin\": \"Lù Míng\", \"wuxing\": \"火水\", \"strokes\": \"11 + 14\", \"lucky\": \"大吉\", \"source\": \"《诗经·小雅·鹿鸣》\", \"quote\": \"呦呦鹿鸣，食野之苹。\", \"meaning\": \"bench\"}]"}}]})json";

// Replies ready to send several at once: every reply of a server is the same, so a run of k
// replies is the first k * size bytes of one string built at start, and no write allocates.
constexpr std::size_t kRepliesPerWrite = 16;

struct Reply {
    std::string many;  // kRepliesPerWrite copies of head and body
    std::size_t size;  // one of them
};

Reply make_reply(std::string_view body) {
    std::string one = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    Reply reply{std::string(), one.size()};
    for (std::size_t i = 0; i < kRepliesPerWrite; ++i) reply.many += one;
    return reply;
}

// The arrival times of all threads, reported once per burst. A push per request under a mutex
// costs far less than the request itself.
class Arrivals {
public:
    explicit Arrivals(std::size_t workers) : per_worker_(workers, 0) {}

    void push(std::size_t worker, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        times_.push_back(at);
        latest_ = std::max(latest_, at);
        ++per_worker_[worker];
    }

    // Prints and forgets the burst once nothing arrived for a second.
    void report_if_over() {
        std::vector<Clock::time_point> times;
        std::vector<std::size_t> per_worker;
        {
            std::lock_guard lock(mutex_);
            if (times_.empty() || Clock::now() - latest_ <= std::chrono::seconds(1)) return;
            times.swap(times_);
            per_worker = per_worker_;
            std::fill(per_worker_.begin(), per_worker_.end(), 0);
        }
        const auto first = *std::min_element(times.begin(), times.end());
        std::vector<double> spread;
        spread.reserve(times.size());
        for (auto t : times)
            spread.push_back(std::chrono::duration<double, std::milli>(t - first).count());
        std::sort(spread.begin(), spread.end());
        std::string workers;
        for (auto count : per_worker) workers += (workers.empty() ? "" : "/") + std::to_string(count);
        std::printf("arrivals=%zu spread_ms p50=%.0f p90=%.0f p99=%.0f max=%.0f per_worker=%s\n",
                    spread.size(), percentile(spread, 50), percentile(spread, 90),
                    percentile(spread, 99), spread.back(), workers.c_str());
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    Clock::time_point latest_{};
    std::vector<std::size_t> per_worker_;
};

struct Server {
    const Reply* reply;
    Clock::duration delay;
    std::size_t worker;
    Arrivals* arrivals;
    std::string_view body;  // the reply's body alone, for HTTP/2
};

// When each request on a connection is due to be answered: with one delay for all, in the order
// they arrived, so one timer per connection waits for the oldest.
template <typename Request>
class DueQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    // True when this request is the only one waiting (the timer must be started).
    bool push(Clock::time_point due, Request request) {
        items_.push_back({due, request});
        return items_.size() - head_ == 1;
    }
    Clock::time_point next() const { return items_[head_].first; }
    // Hands every request due by `now` to `answer`.
    template <typename Answer>
    void take_due(Clock::time_point now, Answer answer) {
        while (head_ < items_.size() && items_[head_].first <= now) answer(items_[head_++].second);
        if (empty()) {
            items_.clear();  // keeps its capacity for the next requests
            head_ = 0;
        }
    }

private:
    std::vector<std::pair<Clock::time_point, Request>> items_;
    std::size_t head_ = 0;
};

// One kept-alive HTTP/1.1 connection: each request (head and Content-Length body) is answered
// with the fixed reply, DELAY after it arrived. Requests may come before earlier answers went
// out; their answers then go out in order, each at its own time.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(tcp::socket socket, const Server& server)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server) {}

    void read() {
        socket_.async_read_some(buffer_.free_space(), [self = shared_from_this()](auto ec, auto n) {
            if (ec) return self->close();
            self->buffer_.used += n;
            if (self->take_requests()) self->read();
        });
    }

private:
    // Handles every whole request in the buffer; false when the connection is to be closed.
    bool take_requests() {
        for (;;) {
            auto data = buffer_.view();
            auto end = data.find("\r\n\r\n");
            if (end == std::string_view::npos) return true;
            const long length = content_length(data.substr(0, end)).value_or(0);
            if (length < 0) {
                close();
                return false;
            }
            if (data.size() < end + 4 + std::size_t(length)) return true;
            buffer_.consume(end + 4 + length);
            const auto arrived = Clock::now();
            server_.arrivals->push(server_.worker, arrived);
            if (server_.delay == Clock::duration::zero()) {
                ++ready_;
                write();
            } else if (due_.push(arrived + server_.delay, 0)) {
                wait();
            }
        }
    }

    // Waits for the oldest unanswered request's time, then lets every answer that is due go.
    void wait() {
        timer_.expires_at(due_.next());
        timer_.async_wait([self = shared_from_this()](auto ec) {
            if (ec || !self->socket_.is_open()) return;
            self->due_.take_due(Clock::now(), [&](int) { ++self->ready_; });
            if (!self->due_.empty()) self->wait();
            self->write();
        });
    }

    void write() {
        if (writing_ || ready_ == 0 || !socket_.is_open()) return;
        const std::size_t count = std::min(ready_, kRepliesPerWrite);
        ready_ -= count;
        writing_ = true;
        const Reply& reply = *server_.reply;
        asio::async_write(socket_, asio::buffer(reply.many.data(), count * reply.size),
                          [self = shared_from_this()](auto ec, auto) {
                              self->writing_ = false;
                              if (ec) return self->close();
                              self->write();
                          });
    }

    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    Server server_;
    ReadBuffer buffer_;
    DueQueue<int> due_;      // the requests not yet answered
    std::size_t ready_ = 0;  // answers due and not yet written
    bool writing_ = false;
};

// Streams a client may open at once on one connection: H2_STREAMS, 100 by default.
std::uint32_t streams() {
    const char* text = std::getenv("H2_STREAMS");
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? (std::uint32_t)n : 100;
}

// One TLS connection speaking HTTP/2: each request stream is answered with the fixed body,
// DELAY after its request ended. nghttp2 keeps the protocol's state; this moves its bytes.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    H2Connection(tcp::socket socket, asio::ssl::context& tls, const Server& server)
        : stream_(std::move(socket), tls), timer_(stream_.get_executor()), server_(server),
          length_(std::to_string(server.body.size())) {}
    ~H2Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    void start() {
        auto self = shared_from_this();
        stream_.async_handshake(asio::ssl::stream_base::server, [self](auto ec) {
            if (ec || !self->open_session()) return self->close();
            self->read();
            self->flush();
        });
    }

private:
    bool open_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::on_frame);
        const int failed = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (failed) return false;
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, streams()}};
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        const bool request_ended = (frame->hd.type == NGHTTP2_HEADERS ||
                                    frame->hd.type == NGHTTP2_DATA) &&
                                   (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (request_ended) static_cast<H2Connection*>(user)->arrived(frame->hd.stream_id);
        return 0;
    }

    void arrived(std::int32_t stream) {
        const auto now = Clock::now();
        server_.arrivals->push(server_.worker, now);
        if (server_.delay == Clock::duration::zero())
            answer(stream);
        else if (due_.push(now + server_.delay, stream))
            wait();
    }

    void wait() {
        timer_.expires_at(due_.next());
        timer_.async_wait([self = shared_from_this()](auto ec) {
            if (ec || !self->session_) return;
            self->due_.take_due(Clock::now(), [&](std::int32_t stream) { self->answer(stream); });
            if (!self->due_.empty()) self->wait();
            self->flush();
        });
    }

    void answer(std::int32_t stream) {
        const auto header = [](std::string_view name, std::string_view value) {
            return nghttp2_nv{(std::uint8_t*)name.data(), (std::uint8_t*)value.data(), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const nghttp2_nv headers[] = {header(":status", "200"),
                                      header("content-type", "application/json"),
                                      header("content-length", length_)};
        nghttp2_data_provider body{};
        body.read_callback = &H2Connection::read_body;
        nghttp2_submit_response(session_, stream, headers, 3, &body);
    }

    // The body, from where this stream's last frame ended (kept as the stream's user data).
    static ssize_t read_body(nghttp2_session* session, std::int32_t stream, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                             void* user) {
        const std::string_view body = static_cast<H2Connection*>(user)->server_.body;
        void* offset = nghttp2_session_get_stream_user_data(session, stream);
        const auto sent = (std::size_t)(std::uintptr_t)offset;
        const std::size_t n = std::min(length, body.size() - sent);
        std::memcpy(buffer, body.data() + sent, n);
        if (sent + n == body.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        else
            nghttp2_session_set_stream_user_data(session, stream,
                                                 (void*)(std::uintptr_t)(sent + n));
        return (ssize_t)n;
    }

    void read() {
        stream_.async_read_some(asio::buffer(in_), [self = shared_from_this()](auto ec, auto n) {
            const auto* data = (const std::uint8_t*)self->in_.data();
            if (ec || !self->session_ || nghttp2_session_mem_recv(self->session_, data, n) < 0)
                return self->close();
            self->flush();
            self->read();
        });
    }

    // Writes what the session has to send, one write at a time.
    void flush() {
        if (writing_ || !session_) return;
        out_.clear();
        const std::uint8_t* data = nullptr;
        for (ssize_t n; out_.size() < 65536 && (n = nghttp2_session_mem_send(session_, &data)) > 0;)
            out_.append((const char*)data, (std::size_t)n);
        if (out_.empty()) {
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
                close();
            return;
        }
        writing_ = true;
        asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](auto ec, auto) {
            self->writing_ = false;
            if (ec) return self->close();
            self->flush();
        });
    }

    void close() {
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
        timer_.cancel();
        if (session_) nghttp2_session_del(session_);
        session_ = nullptr;
    }

    asio::ssl::stream<tcp::socket> stream_;
    asio::steady_timer timer_;
    Server server_;
    const std::string length_;
    nghttp2_session* session_ = nullptr;
    std::array<char, 16384> in_;
    std::string out_;
    bool writing_ = false;
    DueQueue<std::int32_t> due_;  // the streams not yet answered
};

// A TLS server context offering h2 alone by ALPN, with the test CA's leaf certificate.
std::unique_ptr<asio::ssl::context> h2_context(const char* cert, const char* key) {
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(cert);
    tls->use_private_key_file(key, asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        tls->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
           unsigned int in_length, void*) {
            const int h2 =
                nghttp2_select_next_protocol((unsigned char**)out, out_length, in, in_length);
            return h2 == 1 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        nullptr);
    return tls;
}

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// One CONNECT tunnel: the request is answered with 200 whatever its target, and the bytes then
// flow between the client and the TLS server on TLS_PORT, each way through a fixed buffer. When
// one side ends (or fails), the other is closed once what was read from the first is written:
// neither side is left half open.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    Tunnel(tcp::socket client, unsigned short tls_port)
        : client_(std::move(client)), upstream_(client_.get_executor()), tls_port_(tls_port) {}

    void read_request() {
        if (request_size_ == up_.size()) return close_both();  // no CONNECT head this long
        client_.async_read_some(asio::buffer(up_.data() + request_size_, up_.size() - request_size_),
                                [self = shared_from_this()](auto ec, auto n) {
                                    if (ec) return self->close_both();
                                    self->request_size_ += n;
                                    self->on_request();
                                });
    }

private:
    using Buffer = std::array<char, 16384>;

    void on_request() {
        std::string_view seen(up_.data(), request_size_);
        auto end = seen.find("\r\n\r\n");
        if (end == std::string_view::npos) return read_request();
        // What followed the head (a TLS client hello, say) goes upstream first.
        const std::size_t rest = request_size_ - (end + 4);
        std::memmove(up_.data(), up_.data() + end + 4, rest);
        upstream_.async_connect({asio::ip::address_v4::loopback(), tls_port_},
                                [self = shared_from_this(), rest](auto ec) {
                                    if (ec) return self->close_both();
                                    self->upstream_.set_option(tcp::no_delay(true), ec);
                                    self->start(rest);
                                });
    }

    void start(std::size_t rest) {
        auto self = shared_from_this();
        asio::async_write(client_, asio::buffer(kEstablished), [self](auto ec, auto) {
            if (ec) return self->end(self->client_);
            self->pipe(self->upstream_, self->client_, self->down_);
        });
        asio::async_write(upstream_, asio::buffer(up_.data(), rest), [self](auto ec, auto) {
            if (ec) return self->end(self->upstream_);
            self->pipe(self->client_, self->upstream_, self->up_);
        });
    }

    // Reads from one side and writes it to the other until either fails or ends.
    void pipe(tcp::socket& from, tcp::socket& to, Buffer& buffer) {
        from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to,
                                                    &buffer](auto ec, auto n) {
            if (ec) return self->end(to);
            asio::async_write(to, asio::buffer(buffer.data(), n),
                              [self, &from, &to, &buffer](auto ec, auto) {
                                  if (ec) return self->end(to);
                                  self->pipe(from, to, buffer);
                              });
        });
    }

    // This direction is over: closing its destination also fails the other direction's read
    // there, which then closes this direction's source, once its own write is done.
    void end(tcp::socket& to) {
        boost::system::error_code ignored;
        to.close(ignored);
    }

    void close_both() {
        boost::system::error_code ignored;
        client_.close(ignored);
        upstream_.close(ignored);
    }

    tcp::socket client_, upstream_;
    unsigned short tls_port_;
    std::size_t request_size_ = 0;
    Buffer up_{}, down_{};  // client to upstream (the CONNECT head first), and back
};

struct Service {
    unsigned short port;
    const Reply* reply;  // an HTTP server's, or none for the CONNECT proxy
    unsigned short tls_port;
    asio::ssl::context* tls = nullptr;  // set: the server speaks HTTP/2 over TLS
    std::string_view body = {};         // its replies' body
};

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Fails when anything listens on the port: SO_REUSEPORT would otherwise share it silently with a
// mock left over from another run.
void check_free(unsigned short port) {
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v4(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) {
        std::fprintf(stderr, "mock peer: port %u is taken: %s\n", port, ec.message().c_str());
        std::exit(1);
    }
}

// One thread's share: its own io_context and listening sockets.
class Worker {
public:
    Worker(std::size_t index, const std::vector<Service>& services, Clock::duration delay,
           Arrivals& arrivals)
        : io_(1) {
        listeners_.reserve(services.size());  // accepting holds references to them
        for (const auto& service : services) {
            auto& listener = listeners_.emplace_back(Listener{tcp::acceptor(io_), service, {}});
            listener.server = Server{service.reply, delay, index, &arrivals, service.body};
            listener.acceptor.open(tcp::v4());
            listener.acceptor.set_option(tcp::acceptor::reuse_address(true));
            listener.acceptor.set_option(ReusePort(true));
            listener.acceptor.bind({asio::ip::address_v4::loopback(), service.port});
            listener.acceptor.listen(4096);
        }
    }

    void run() {
        for (auto& listener : listeners_) accept(listener);
        io_.run();
    }
    void stop() { io_.stop(); }

private:
    struct Listener {
        tcp::acceptor acceptor;
        Service service;
        Server server;
    };

    void accept(Listener& listener) {
        listener.acceptor.async_accept([this, &listener](auto ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) return retry(listener);  // out of descriptors, say: try again shortly
            socket.set_option(tcp::no_delay(true), ec);
            if (listener.service.tls)
                std::make_shared<H2Connection>(std::move(socket), *listener.service.tls,
                                               listener.server)
                    ->start();
            else if (listener.service.reply)
                std::make_shared<HttpConnection>(std::move(socket), listener.server)->read();
            else
                std::make_shared<Tunnel>(std::move(socket), listener.service.tls_port)->read_request();
            accept(listener);
        });
    }

    void retry(Listener& listener) {
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
        timer->async_wait([this, &listener, timer](auto) { accept(listener); });
    }

    asio::io_context io_;
    std::vector<Listener> listeners_;
};

unsigned short port_argument(const char* text) {
    long port = std::strtol(text, nullptr, 10);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "mock peer: no port: %s\n", text);
        std::exit(2);
    }
    return (unsigned short)port;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    if (!((kind == "kb" && argc == 4) || (kind == "model" && (argc == 5 || argc == 6)) ||
          (kind == "kb-h2" && argc == 6) || (kind == "model-h2" && argc == 7))) {
        std::fprintf(stderr, "usage: mock_peer kb PORT DELAY\n"
                             "       mock_peer model BACKEND_PORT TUNNEL_PORT TLS_PORT [DELAY]\n"
                             "       mock_peer kb-h2 PORT DELAY CERT KEY\n"
                             "       mock_peer model-h2 TUNNEL_PORT TLS_PORT DELAY CERT KEY\n");
        return 2;
    }
    raise_descriptor_limit();

    static const Reply records = make_reply(kRecords), chat = make_reply(kChat);
    std::vector<Service> services;
    std::unique_ptr<asio::ssl::context> tls;
    double delay_s = 0;
    try {
        if (kind == "kb-h2" || kind == "model-h2") tls = h2_context(argv[argc - 2], argv[argc - 1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mock peer: certificate or key: %s\n", e.what());
        return 1;
    }
    if (kind == "kb") {
        services.push_back({port_argument(argv[2]), &records, 0});
        delay_s = std::strtod(argv[3], nullptr);
    } else if (kind == "kb-h2") {
        services.push_back({port_argument(argv[2]), nullptr, 0, tls.get(), kRecords});
        delay_s = std::strtod(argv[3], nullptr);
    } else if (kind == "model-h2") {
        services.push_back({port_argument(argv[2]), nullptr, port_argument(argv[3])});
        services.push_back({port_argument(argv[3]), nullptr, 0, tls.get(), kChat});
        delay_s = std::strtod(argv[4], nullptr);
    } else {
        services.push_back({port_argument(argv[2]), &chat, 0});
        services.push_back({port_argument(argv[3]), nullptr, port_argument(argv[4])});
        if (argc == 6) delay_s = std::strtod(argv[5], nullptr);
    }
    const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay_s));
    const std::size_t workers = worker_count();

    for (const auto& service : services) check_free(service.port);
    // The stop signals are taken by the main thread alone (the others inherit the mask).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Every socket listens before any thread runs: connections queue until it accepts them.
    Arrivals arrivals(workers);
    std::vector<std::unique_ptr<Worker>> pool;
    try {
        for (std::size_t i = 0; i < workers; ++i)
            pool.push_back(std::make_unique<Worker>(i, services, delay, arrivals));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mock peer: cannot listen: %s\n", e.what());
        return 1;
    }
    std::vector<std::thread> threads;
    for (auto& worker : pool)
        threads.emplace_back([&worker] {
            try {
                worker->run();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "mock peer: %s\n", e.what());
                std::printf("a worker exited\n");
                std::fflush(stdout);
            }
        });
    std::printf("ready workers=%zu\n", workers);
    std::fflush(stdout);

    // Checked four times a second, so a burst is reported 1 to 1.25 s after its last request.
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread reporter([&] {
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping; }))
            arrivals.report_if_over();
    });

    int received = 0;
    sigwait(&stop_signals, &received);
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    reporter.join();
    for (auto& worker : pool) worker->stop();
    for (auto& thread : threads) thread.join();
    return 0;
}

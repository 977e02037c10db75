// Starts N naming requests together against the gateway (127.0.0.1:8099) and records each one's
// latency.
//
//   load_client N BODY_FILE EXPECT_PREFIX
//
// N is split over WORKERS threads (the machine's cores by default, so that the client is not
// what bounds a burst), each with its own io_context. Each opens its share of the connections
// and says it is ready; once all are, they are released at one moment and each sends its
// requests in one go. Each latency runs from its own request's send to the end of its reply; a
// reply counts as answered when it is "HTTP/1.1 200" with a body starting with EXPECT_PREFIX.
// Prints, merged over the threads, one line of key=value pairs: the requests answered ok,
// failures, how long after the release the last request was sent, the latency percentiles (ms)
// p50 p90 p99 max; then the number of workers and the CPU seconds of the busiest one. The first
// failure goes to stderr. Fails (status 1) when a connection cannot be opened, or when the
// replies have not all come within 600 s.

#include <boost/asio.hpp>

#include "shared.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned short kPort = 8099;
constexpr std::size_t kConnectBatch = 500;  // the gateway's listen backlog is finite
constexpr auto kTimeout = std::chrono::seconds(600);

// Holds the workers until every one has connected, then lets them all go at once.
class Release {
public:
    explicit Release(std::size_t workers) : waiting_for_(workers) {}

    // A worker's connections are open: waits for the release; false when the run was called off.
    bool ready_and_wait() {
        std::unique_lock lock(mutex_);
        --waiting_for_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return go_ || off_; });
        return go_;
    }
    void failed() {
        std::lock_guard lock(mutex_);
        off_ = true;
        changed_.notify_all();
    }
    // The main thread: true once all are ready (and then releases them), false if one failed.
    bool release_when_ready() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_for_ == 0 || off_; });
        if (off_) return false;
        go_ = true;
        released_ = Clock::now();
        changed_.notify_all();
        return true;
    }
    Clock::time_point released() const { return released_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t waiting_for_;
    bool go_ = false, off_ = false;
    Clock::time_point released_;
};

// Bytes as Python's repr shows them (b'...'), so that a failure reads the same as before.
std::string bytes_repr(std::string_view bytes) {
    const bool double_quote = bytes.find('\'') != bytes.npos && bytes.find('"') == bytes.npos;
    const char quote = double_quote ? '"' : '\'';
    std::string out = std::string("b") + quote;
    for (unsigned char c : bytes) {
        char escaped[5];
        if (c == '\\' || c == quote) out += {'\\', char(c)};
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) out += (std::snprintf(escaped, sizeof escaped, "\\x%02x", c), escaped);
        else out += char(c);
    }
    return out + quote;
}

struct Failure {
    std::size_t index;  // the worker's connection: the lowest one is kept
    std::string head, body;
};

// One thread's share of the connections.
class Worker {
public:
    Worker(std::size_t count, const std::string& request, std::string_view expect, Release& release)
        : count_(count), request_(request), expect_(expect), release_(release) {
        clients_.reserve(count);  // handlers hold pointers to the clients
        latencies_ms_.reserve(count);
    }

    void run() {
        if (connect_all() && release_.ready_and_wait()) {
            send_all();
            await_replies();
        }
        for (auto& client : clients_) {
            boost::system::error_code ignored;
            client.socket.close(ignored);
        }
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        cpu_s_ = cpu.tv_sec + cpu.tv_nsec / 1e9;
    }

    const std::string& error() const { return error_; }  // why it failed, if it did
    const std::vector<double>& latencies_ms() const { return latencies_ms_; }
    std::size_t ok() const { return ok_; }
    const std::optional<Failure>& failure() const { return failure_; }
    Clock::time_point sent_all() const { return sent_all_; }
    double cpu_s() const { return cpu_s_; }

private:
    struct Client {
        explicit Client(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        ReadBuffer buffer;
        Clock::time_point sent_at;
        bool sent = false;
        bool closed_early = false;  // by the gateway, before the release
        bool finished = false;      // its latency and outcome are counted
    };

    // Opens the connections kConnectBatch at a time; false (with the error) if one failed.
    bool connect_all() {
        const tcp::endpoint gateway(asio::ip::address_v4::loopback(), kPort);
        std::size_t connecting = 0;
        for (std::size_t start = 0; start < count_ && error_.empty(); start += kConnectBatch) {
            for (std::size_t i = start; i < std::min(count_, start + kConnectBatch); ++i) {
                Client& client = clients_.emplace_back(io_);
                ++connecting;
                client.socket.async_connect(gateway, [this, &client, &connecting](auto ec) {
                    --connecting;
                    if (ec) {
                        if (error_.empty()) error_ = ec.message();
                        return;
                    }
                    client.socket.set_option(tcp::no_delay(true), ec);
                    read(client);  // a reply may come any time from the release on
                });
            }
            while (connecting > 0) io_.run_one();
        }
        if (error_.empty()) return true;
        release_.failed();
        return false;
    }

    void send_all() {
        for (auto& client : clients_) {
            client.sent_at = Clock::now();
            client.sent = true;
            if (client.closed_early) {
                finish(client, {}, {});
                continue;
            }
            // The first write is tried at once, here: the request leaves in this loop.
            asio::async_write(client.socket, asio::buffer(request_), [this, &client](auto ec, auto) {
                if (ec) finish(client, {}, {});
            });
        }
        sent_all_ = Clock::now();
    }

    void await_replies() {
        asio::steady_timer timeout(io_, kTimeout);
        bool timed_out = false;
        timeout.async_wait([&](auto ec) { timed_out = !ec; });
        while (answered_ < clients_.size() && !timed_out) io_.run_one();
        if (timed_out) error_ = "no reply within 600 s";
    }

    void read(Client& client) {
        client.socket.async_read_some(client.buffer.free_space(), [this, &client](auto ec, auto n) {
            if (ec) return finish(client, {}, {});
            client.buffer.used += n;
            auto data = client.buffer.view();
            auto end = data.find("\r\n\r\n");
            if (end != std::string_view::npos) {
                auto length = content_length(data.substr(0, end));
                if (length && *length >= 0 && data.size() >= end + 4 + std::size_t(*length))
                    return finish(client, data.substr(0, end), data.substr(end + 4, *length));
            }
            read(client);
        });
    }

    // The client's reply is complete, or it never will be (empty head and body).
    void finish(Client& client, std::string_view head, std::string_view body) {
        if (client.finished) return;
        if (!client.sent) {  // counted as failed once the others are sent
            client.closed_early = true;
            return;
        }
        client.finished = true;
        latencies_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - client.sent_at).count());
        ++answered_;
        if (head.starts_with("HTTP/1.1 200") && body.starts_with(expect_)) {
            ++ok_;
            return;
        }
        const std::size_t index = &client - clients_.data();
        if (!failure_ || index < failure_->index)
            failure_ = Failure{index, std::string(head.substr(0, 200)), std::string(body.substr(0, 200))};
    }

    std::size_t count_;
    const std::string& request_;
    std::string_view expect_;
    Release& release_;
    asio::io_context io_{1};
    std::vector<Client> clients_;
    std::vector<double> latencies_ms_;
    std::size_t answered_ = 0, ok_ = 0;
    std::optional<Failure> failure_;
    Clock::time_point sent_all_;
    double cpu_s_ = 0;
    std::string error_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::atol(argv[1]) < 1) {
        std::fprintf(stderr, "usage: load_client N BODY_FILE EXPECT_PREFIX\n");
        return 2;
    }
    const std::size_t n = std::strtoul(argv[1], nullptr, 10);
    const std::string expect = argv[3];
    raise_descriptor_limit();

    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "load client: cannot read %s\n", argv[2]);
        return 1;
    }
    const std::string body{std::istreambuf_iterator<char>(file), {}};
    const std::string request = "POST /api/name HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::size_t workers = std::min(worker_count(), n);

    Release release(workers);
    std::vector<std::unique_ptr<Worker>> pool;
    for (std::size_t i = 0; i < workers; ++i)
        pool.push_back(std::make_unique<Worker>(n / workers + (i < n % workers), request, expect, release));
    std::vector<std::thread> threads;
    for (auto& worker : pool) threads.emplace_back([&worker] { worker->run(); });
    const bool released = release.release_when_ready();
    for (auto& thread : threads) thread.join();
    for (auto& worker : pool)
        if (!worker->error().empty()) {
            std::fprintf(stderr, "load client: %s (%s)\n",
                         released ? "a worker failed" : "a worker stopped before connecting",
                         worker->error().c_str());
            return 1;
        }

    std::vector<double> latencies;
    std::size_t ok = 0;
    auto sent_all = release.released();
    double cpu_max = 0;
    const Failure* failure = nullptr;
    for (auto& worker : pool) {
        latencies.insert(latencies.end(), worker->latencies_ms().begin(), worker->latencies_ms().end());
        ok += worker->ok();
        sent_all = std::max(sent_all, worker->sent_all());
        cpu_max = std::max(cpu_max, worker->cpu_s());
        if (!failure && worker->failure()) failure = &*worker->failure();
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("n=%zu ok=%zu failed=%zu send_ms=%.0f p50=%.0f p90=%.0f p99=%.0f max=%.0f workers=%zu "
                "worker_cpu_max_s=%.2f\n",
                n, ok, n - ok,
                std::chrono::duration<double, std::milli>(sent_all - release.released()).count(), percentile(latencies, 50),
                percentile(latencies, 90), percentile(latencies, 99), latencies.back(), workers, cpu_max);
    std::fflush(stdout);
    if (failure)
        std::fprintf(stderr, "first failure: %s %s\n", bytes_repr(failure->head).c_str(),
                     bytes_repr(failure->body).c_str());
    return 0;
}

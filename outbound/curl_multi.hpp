#pragma once
// A libcurl multi handle driven by an Asio io_context through the socket-action interface: curl
// says which sockets to watch and when its timer is due; Asio watches, and every call into the
// multi handle happens on one strand. Private to the outbound client.

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "outbound/admission.hpp"
#include "outbound/curl_api.hpp"

namespace outbound::detail {

// One easy handle in flight. The driver calls finish() (or expired()) on its strand once, with
// the transfer already removed from the multi handle; either owns the transfer from then on.
class CurlTransfer {
  public:
    virtual ~CurlTransfer() = default;
    virtual CURL* easy() const = 0;
    virtual void finish(CURLcode code) = 0;
    // Its deadline passed while it waited for a connection, before it was handed to libcurl.
    virtual void expired() = 0;
    // The peer ("scheme://host:port") when the transfer would share a connection with others to
    // the same peer, else "".
    virtual const std::string& sharingKey() const = 0;
    // Descriptors a connection of this transfer costs.
    virtual unsigned descriptors() const = 0;
    // When the caller's time for the whole call runs out.
    virtual std::chrono::steady_clock::time_point deadline() const = 0;
    // Called just before the transfer is handed to libcurl: it gets what is left of its time.
    virtual void admitted(std::chrono::steady_clock::time_point now) = 0;
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
  public:
    // `forOneCall`: the multi handle serves a single transfer and closes, with its connections,
    // when that transfer ends. Otherwise it is a long-lived transport whose connection cache is
    // shared by every transfer added to it. Its connections hold at most `descriptors`
    // descriptors (no limit when 0). Calls into the multi handle run on a strand of its own.
    static std::shared_ptr<CurlMulti> create(boost::asio::io_context& io, const CurlApi& curl,
                                             bool forOneCall, long descriptors = 0);
    // How many descriptors the process's outbound connections may hold at once, all multi
    // handles together (0: no limit).
    static long connectionBudget();
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // Adds the transfer (from any thread). It is finished, with an error if it could not be
    // added, on the strand.
    void start(CurlTransfer* transfer);
    // Transfers started and not finished yet (read from any thread).
    std::size_t load() const { return load_.load(std::memory_order_relaxed); }
    // Keeps `companion` (something libcurl's callbacks use) alive until the multi handle and
    // its connections are closed.
    void holdUntilClosed(std::shared_ptr<void> companion) { companion_ = std::move(companion); }

  private:
    struct Watch;
    // A transfer inside libcurl; its address is what libcurl's set-up callback gets.
    struct Running {
        CurlMulti* multi;
        CurlTransfer* transfer;
    };
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    CurlMulti(boost::asio::io_context& io, const CurlApi& curl, bool forOneCall, long descriptors);
    void finish(CurlTransfer* transfer, CURLcode code);
    void giveUp(CurlTransfer* transfer);

    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    static int onConnected(void* running, char*, char*, int, int);

    void arm(const std::shared_ptr<Watch>& watch);
    void onReady(const std::shared_ptr<Watch>& watch, int direction,
                 const boost::system::error_code& ec);
    void act(curl_socket_t fd, int bits);
    void drive(curl_socket_t fd, int bits);
    void collectFinished();
    void pump();
    void add(CurlTransfer* transfer);
    void released(CurlTransfer* transfer, CURLcode code);
    void armExpiry();
    void expireWaiting();
    bool multiplexes(CURL* easy) const;
    void silence();
    void close();

    const CurlApi& curl_;
    Strand strand_;
    boost::asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    bool forOneCall_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<CurlTransfer*, Running> running_;
    Admission gate_;
    boost::asio::steady_timer expiry_;  // the next deadline of a transfer waiting at the gate
    std::optional<std::chrono::steady_clock::time_point> expiryAt_;
    std::shared_ptr<void> companion_;
    std::atomic<std::size_t> load_{0};
};

}  // namespace outbound::detail

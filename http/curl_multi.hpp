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
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "http/curl_api.hpp"

namespace http::detail {

// One easy handle in flight. The driver calls finish() on its strand once, with the transfer
// already removed from the multi handle; finish() owns the transfer from then on.
class CurlTransfer {
  public:
    virtual ~CurlTransfer() = default;
    virtual CURL* easy() const = 0;
    virtual void finish(CURLcode code) = 0;
    // The peer ("scheme://host:port") when the transfer would share a connection with others to
    // the same peer, else "".
    virtual const std::string& sharingKey() const = 0;
    // Called when the transfer, held back by its peer's admission gate for `waited`, is handed
    // to libcurl: the wait counts against its deadline. Transfers let in at once are not called.
    virtual void admittedAfter(std::chrono::steady_clock::duration waited) = 0;
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
  public:
    // `forOneCall`: the multi handle serves a single transfer and closes, with its connections,
    // when that transfer ends. Otherwise it is a long-lived transport whose connection cache is
    // shared by every transfer added to it. It opens at most `maxConnections` connections (no
    // limit when 0). Calls into the multi handle run on a strand of its own.
    static std::shared_ptr<CurlMulti> create(boost::asio::io_context& io, const CurlApi& curl,
                                             bool forOneCall, long maxConnections = 0);
    // How many upstream connections the process may hold at once, all multi handles together
    // (0: no limit).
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
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    CurlMulti(boost::asio::io_context& io, const CurlApi& curl, bool forOneCall,
              long maxConnections);
    void finish(CurlTransfer* transfer, CURLcode code);

    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);

    void arm(const std::shared_ptr<Watch>& watch);
    void onReady(const std::shared_ptr<Watch>& watch, int direction,
                 const boost::system::error_code& ec);
    void act(curl_socket_t fd, int bits);
    void collectFinished();
    void admitOrQueue(CurlTransfer* transfer);
    void admit(CurlTransfer* transfer);
    struct Waiting {
        CurlTransfer* transfer;
        std::chrono::steady_clock::time_point since;
    };
    void released(CurlTransfer* transfer, CURLcode code);
    void silence();
    void close();

    const CurlApi& curl_;
    Strand strand_;
    boost::asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    bool forOneCall_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_set<CurlTransfer*> running_;

    // Transfers that may share a connection are let into libcurl per peer: while nothing is
    // known of the peer, one goes first and the others wait here until it is back; then, when
    // the peer multiplexes, as many at a time as one connection carries streams. libcurl would
    // otherwise park the waiting ones in its own queue, from which it lets one go per finished
    // transfer: thousands of requests to one peer would go out one round trip after another.
    struct Peer {
        bool known = false;        // a transfer has come back from this peer
        bool multiplexed = false;  // over HTTP/2
        std::size_t admitted = 0;  // in libcurl now
        std::deque<Waiting> waiting;

        bool mayAdmitAnother() const;
    };
    std::unordered_map<std::string, Peer> peers_;
    std::shared_ptr<void> companion_;
    std::atomic<std::size_t> load_{0};
};

}  // namespace http::detail

#include "http/curl_multi.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>
#include <vector>

namespace http::detail {

namespace asio = boost::asio;

// One socket curl asked us to watch. The descriptor object only borrows curl's fd: it is
// released, never closed, when curl says the socket is done.
struct CurlMulti::Watch {
    explicit Watch(const Strand& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool waitingIn = false;
    bool waitingOut = false;
    bool gone = false;
};

long CurlMulti::connectionBudget() {
    // Each held request costs a descriptor for its client connection; upstream connections may
    // take the other half of what the process may open, less a reserve for everything else
    // (listeners, event queues, each multi handle's wake-up pair, the three descriptors of each
    // tunnel through a proxy).
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return std::max(64L, static_cast<long>(limit.rlim_cur / 2) - 128);
}

std::shared_ptr<CurlMulti> CurlMulti::create(asio::io_context& io, const CurlApi& curl,
                                             bool forOneCall, long maxConnections) {
    return std::shared_ptr<CurlMulti>(new CurlMulti(io, curl, forOneCall, maxConnections));
}

CurlMulti::CurlMulti(asio::io_context& io, const CurlApi& curl, bool forOneCall,
                     long maxConnections)
    : curl_(curl), strand_(asio::make_strand(io)), timer_(strand_), forOneCall_(forOneCall) {
    multi_ = curl_.multi_init();
    if (!multi_) return;
    curl_.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_.multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_.multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Many requests to one host share one HTTP/2 connection where the peer offers it.
    curl_.multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Transfers beyond the cap wait in libcurl's queue (holding no descriptor) for a connection
    // to come free, instead of failing to open a socket.
    if (maxConnections > 0)
        curl_.multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, maxConnections);
    // Idle connections kept for reuse: after a burst, thousands of finished HTTP/1.1 exchanges
    // would otherwise keep their descriptors, which the requests still held need.
    curl_.multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 8L);
}

CurlMulti::~CurlMulti() {
    // Only reached when no handler of ours is pending, so nothing else touches the handle.
    silence();
    for (CurlTransfer* transfer : running_) {
        curl_.multi_remove_handle(multi_, transfer->easy());
        finish(transfer, CURLE_ABORTED_BY_CALLBACK);
    }
    for (auto& [key, peer] : peers_) {
        for (const Waiting& held : peer.waiting) finish(held.transfer, CURLE_ABORTED_BY_CALLBACK);
    }
    peers_.clear();
    running_.clear();
    close();
}

void CurlMulti::silence() {
    if (!multi_) return;
    curl_.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
    curl_.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION,
                       static_cast<curl_multi_timer_callback>(nullptr));
}

void CurlMulti::close() {
    if (!multi_) return;
    // Cleanup may still report sockets going away; nobody is listening any more.
    silence();
    for (auto& [fd, watch] : watches_) {
        watch->gone = true;
        watch->descriptor.release();
    }
    watches_.clear();
    curl_.multi_cleanup(multi_);
    multi_ = nullptr;
    timer_.cancel();
}

void CurlMulti::finish(CurlTransfer* transfer, CURLcode code) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    transfer->finish(code);
}

void CurlMulti::start(CurlTransfer* transfer) {
    load_.fetch_add(1, std::memory_order_relaxed);
    asio::post(strand_, [self = shared_from_this(), transfer] {
        if (!self->multi_) {
            self->finish(transfer, CURLE_FAILED_INIT);
            return;
        }
        self->admitOrQueue(transfer);
    });
}

namespace {
// Streams let onto one HTTP/2 connection at once. libcurl wakes every transfer of a connection
// on each event of its socket (and each then polls the socket), so its cost per event grows
// with the streams a connection carries: the client spreads calls over more handles, each
// carrying fewer streams, rather than filling one connection to the 100 a peer usually allows.
constexpr std::size_t kStreamsPerConnection = 25;
}  // namespace

bool CurlMulti::Peer::mayAdmitAnother() const {
    if (!known) return admitted == 0;
    return !multiplexed || admitted < kStreamsPerConnection;
}

void CurlMulti::admitOrQueue(CurlTransfer* transfer) {
    const std::string& key = transfer->sharingKey();
    if (key.empty()) {
        admit(transfer);
        return;
    }
    Peer& peer = peers_[key];
    if (!peer.mayAdmitAnother() || !peer.waiting.empty()) {
        peer.waiting.push_back({transfer, std::chrono::steady_clock::now()});
        return;
    }
    ++peer.admitted;
    admit(transfer);
}

void CurlMulti::admit(CurlTransfer* transfer) {
    if (curl_.multi_add_handle(multi_, transfer->easy()) != CURLM_OK) {
        released(transfer, CURLE_FAILED_INIT);
        return;
    }
    running_.insert(transfer);
}

// A transfer leaves libcurl (or failed to enter it): what its peer taught us, then whoever may
// go now, then the transfer's own end.
void CurlMulti::released(CurlTransfer* transfer, CURLcode code) {
    const std::string& key = transfer->sharingKey();
    auto found = key.empty() ? peers_.end() : peers_.find(key);
    if (found != peers_.end()) {
        Peer& peer = found->second;
        --peer.admitted;
        bool letAllGo = false;
        if (code == CURLE_OK) {
            long version = 0;
            curl_.easy_getinfo(transfer->easy(), CURLINFO_HTTP_VERSION, &version);
            peer.known = true;
            peer.multiplexed = version >= CURL_HTTP_VERSION_2_0;
        } else {
            // Nothing learnt; those waiting go and find out for themselves (each within its own
            // deadline) rather than one after another.
            peer.known = false;
            letAllGo = true;
        }
        // Copied: admitting may fail and come back here.
        std::deque<Waiting> go;
        while (!peer.waiting.empty() && (letAllGo || peer.mayAdmitAnother())) {
            go.push_back(peer.waiting.front());
            peer.waiting.pop_front();
            ++peer.admitted;
        }
        if (peer.admitted == 0 && peer.waiting.empty() && !peer.known) peers_.erase(found);
        auto now = std::chrono::steady_clock::now();
        for (const Waiting& next : go) {
            next.transfer->admittedAfter(now - next.since);
            admit(next.transfer);
        }
    }
    finish(transfer, code);
    if (forOneCall_ && running_.empty() && multi_) close();
}

int CurlMulti::onSocket(CURL*, curl_socket_t fd, int what, void* selfPtr, void* watchPtr) {
    auto* self = static_cast<CurlMulti*>(selfPtr);
    if (what == CURL_POLL_REMOVE) {
        auto it = self->watches_.find(fd);
        if (it != self->watches_.end()) {
            // Pending waits complete with operation_aborted; curl closes the fd after this.
            it->second->gone = true;
            it->second->wanted = 0;
            it->second->descriptor.release();
            self->watches_.erase(it);
        }
        return 0;
    }
    std::shared_ptr<Watch> watch;
    if (watchPtr) {
        auto it = self->watches_.find(fd);
        if (it != self->watches_.end()) watch = it->second;
    }
    if (!watch) {
        watch = std::make_shared<Watch>(self->strand_);
        boost::system::error_code ec;
        watch->descriptor.assign(fd, ec);
        if (ec) return -1;
        watch->fd = fd;
        self->watches_[fd] = watch;
        self->curl_.multi_assign(self->multi_, fd, watch.get());
    }
    watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    self->arm(watch);
    return 0;
}

// No look at the descriptor after queuing a wait: the reactor is edge-triggered, but queuing a
// wait re-registers the descriptor (EPOLL_CTL_MOD) and the kernel then reports it at once if it
// is ready already, so data that came after curl's last read is not missed.
void CurlMulti::arm(const std::shared_ptr<Watch>& watch) {
    auto startWait = [&](asio::posix::descriptor_base::wait_type type, int direction) {
        watch->descriptor.async_wait(type, [self = shared_from_this(), watch,
                                            direction](const boost::system::error_code& ec) {
            self->onReady(watch, direction, ec);
        });
    };
    if ((watch->wanted & CURL_POLL_IN) && !watch->waitingIn) {
        watch->waitingIn = true;
        startWait(asio::posix::descriptor_base::wait_read, CURL_POLL_IN);
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->waitingOut) {
        watch->waitingOut = true;
        startWait(asio::posix::descriptor_base::wait_write, CURL_POLL_OUT);
    }
}

void CurlMulti::onReady(const std::shared_ptr<Watch>& watch, int direction,
                        const boost::system::error_code& ec) {
    (direction == CURL_POLL_IN ? watch->waitingIn : watch->waitingOut) = false;
    if (ec == asio::error::operation_aborted || watch->gone || !multi_) return;
    if (watch->wanted & direction) {
        int bits = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        if (ec) bits = CURL_CSELECT_ERR;
        act(watch->fd, bits);
    }
    if (!watch->gone && multi_) arm(watch);
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* selfPtr) {
    auto* self = static_cast<CurlMulti*>(selfPtr);
    if (timeoutMs < 0) {
        self->timer_.cancel();
        return 0;
    }
    // Even a zero timeout goes through the timer: curl must not be re-entered from inside its
    // own callback.
    self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer_.async_wait([self = self->shared_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted || !self->multi_) return;
        self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void CurlMulti::act(curl_socket_t fd, int bits) {
    int running = 0;
    curl_.multi_socket_action(multi_, fd, bits, &running);
    collectFinished();
}

void CurlMulti::collectFinished() {
    // Every message is read before any transfer is removed: removing a transfer makes libcurl
    // walk the messages still unread, which after a burst of thousands of replies costs time
    // in the square of their number.
    std::vector<std::pair<CURL*, CURLcode>> done;
    int left = 0;
    while (multi_) {
        CURLMsg* message = curl_.multi_info_read(multi_, &left);
        if (!message) break;
        if (message->msg == CURLMSG_DONE)
            done.emplace_back(message->easy_handle, message->data.result);
    }
    for (auto [easy, code] : done) {
        CurlTransfer* transfer = nullptr;
        curl_.easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
        curl_.multi_remove_handle(multi_, easy);
        running_.erase(transfer);
        if (transfer) released(transfer, code);
    }
}

}  // namespace http::detail

#include "outbound/curl_multi.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "outbound/limits.hpp"

namespace outbound::detail {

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
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return limits::connectionBudget(static_cast<long>(limit.rlim_cur));
}

std::shared_ptr<CurlMulti> CurlMulti::create(asio::io_context& io, const CurlApi& curl,
                                             bool forOneCall, long descriptors) {
    return std::shared_ptr<CurlMulti>(new CurlMulti(io, curl, forOneCall, descriptors));
}

CurlMulti::CurlMulti(asio::io_context& io, const CurlApi& curl, bool forOneCall, long descriptors)
    : curl_(curl),
      strand_(asio::make_strand(io)),
      timer_(strand_),
      forOneCall_(forOneCall),
      gate_(static_cast<std::size_t>(std::max(0L, descriptors)),
            static_cast<std::size_t>(limits::kStreamsPerConnection)),
      expiry_(strand_) {
    multi_ = curl_.multi_init();
    if (!multi_) return;
    curl_.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_.multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_.multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Many requests to one host share one HTTP/2 connection where the peer offers it; when its
    // streams are taken, libcurl opens another.
    curl_.multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_.multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, limits::kStreamsPerConnection);
    // No connection limit of libcurl's own (the gate keeps the descriptor budget, and a
    // transfer in libcurl's queue for a connection would not be timed out there).
    curl_.multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limits::kIdleConnections);
}

CurlMulti::~CurlMulti() {
    // Only reached when no handler of ours is pending, so nothing else touches the handle.
    silence();
    for (auto& [transfer, running] : running_) {
        curl_.multi_remove_handle(multi_, transfer->easy());
        finish(transfer, CURLE_ABORTED_BY_CALLBACK);
    }
    running_.clear();
    for (Admission::Id id : gate_.expire(std::chrono::steady_clock::time_point::max()))
        finish(reinterpret_cast<CurlTransfer*>(id), CURLE_ABORTED_BY_CALLBACK);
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
    expiry_.cancel();
}

void CurlMulti::finish(CurlTransfer* transfer, CURLcode code) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    transfer->finish(code);
}

void CurlMulti::giveUp(CurlTransfer* transfer) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    transfer->expired();
}

void CurlMulti::start(CurlTransfer* transfer) {
    load_.fetch_add(1, std::memory_order_relaxed);
    asio::post(strand_, [self = shared_from_this(), transfer] {
        if (!self->multi_) {
            self->finish(transfer, CURLE_FAILED_INIT);
            return;
        }
        self->gate_.arrive({reinterpret_cast<Admission::Id>(transfer), transfer->sharingKey(),
                            transfer->descriptors(), transfer->deadline()});
        self->pump();
    });
}

// Hands libcurl every transfer the gate lets in. Those are processed at once rather than on
// libcurl's next timer tick: a transfer that finds a free stream on a connection that is up
// reaches its request in this same call, and that opens the gate for the next one to its peer.
void CurlMulti::pump() {
    for (;;) {
        std::vector<Admission::Id> ready = gate_.admit();
        if (ready.empty()) break;
        for (Admission::Id id : ready) add(reinterpret_cast<CurlTransfer*>(id));
        drive(CURL_SOCKET_TIMEOUT, 0);
    }
    if (forOneCall_ && gate_.idle() && multi_) {
        close();
        return;
    }
    armExpiry();
}

void CurlMulti::add(CurlTransfer* transfer) {
    const auto now = std::chrono::steady_clock::now();
    if (transfer->deadline() <= now) {
        gate_.finished(reinterpret_cast<Admission::Id>(transfer));
        giveUp(transfer);
        return;
    }
    transfer->admitted(now);
    auto it = running_.try_emplace(transfer, Running{this, transfer}).first;
    if (!transfer->sharingKey().empty()) {
        curl_.easy_setopt(transfer->easy(), CURLOPT_PREREQFUNCTION, &CurlMulti::onConnected);
        curl_.easy_setopt(transfer->easy(), CURLOPT_PREREQDATA, &it->second);
    }
    if (curl_.multi_add_handle(multi_, transfer->easy()) != CURLM_OK) {
        running_.erase(it);
        released(transfer, CURLE_FAILED_INIT);
    }
}

// libcurl is about to send the request: the transfer's connection is up (or it found one),
// and what the peer chose in the TLS handshake says whether others may share it.
int CurlMulti::onConnected(void* runningPtr, char*, char*, int, int) {
    auto* running = static_cast<Running*>(runningPtr);
    CurlMulti& self = *running->multi;
    self.gate_.connected(reinterpret_cast<Admission::Id>(running->transfer),
                         self.multiplexes(running->transfer->easy()));
    return CURL_PREREQFUNC_OK;
}

// Whether the transfer's connection speaks HTTP/2, from the protocol the TLS handshake settled
// on. Assumed when it cannot be told: then calls set up their connections one at a time, which
// is only slower for a peer that needs one per call.
bool CurlMulti::multiplexes(CURL* easy) const {
    if (!curl_.ssl_alpn_selected) return true;
    curl_tlssessioninfo* tls = nullptr;
    if (curl_.easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls ||
        tls->backend != CURLSSLBACKEND_OPENSSL || !tls->internals)
        return true;
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    curl_.ssl_alpn_selected(tls->internals, &protocol, &length);
    return length == 2 && protocol[0] == 'h' && protocol[1] == '2';
}

// A transfer leaves libcurl (or failed to enter it): the gate first, then the transfer's end.
void CurlMulti::released(CurlTransfer* transfer, CURLcode code) {
    gate_.finished(reinterpret_cast<Admission::Id>(transfer));
    finish(transfer, code);
}

// Transfers still waiting when their time is up are given up, with an error saying so.
void CurlMulti::armExpiry() {
    const auto next = gate_.nextDeadline();
    if (next == expiryAt_) return;
    expiryAt_ = next;
    if (!next) {
        expiry_.cancel();
        return;
    }
    expiry_.expires_at(*next);
    expiry_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted || !self->multi_) return;
        self->expiryAt_.reset();
        self->expireWaiting();
    });
}

void CurlMulti::expireWaiting() {
    for (Admission::Id id : gate_.expire(std::chrono::steady_clock::now()))
        giveUp(reinterpret_cast<CurlTransfer*>(id));
    pump();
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
    drive(fd, bits);
    pump();
}

void CurlMulti::drive(curl_socket_t fd, int bits) {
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

}  // namespace outbound::detail

#include "outbound/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/ascii.hpp"
#include "outbound/curl_api.hpp"
#include "outbound/curl_multi.hpp"
#include "outbound/limits.hpp"
#include "outbound/proxy_env.hpp"
#include "outbound/proxy_tunnel.hpp"
#include "outbound/transfer_route.hpp"

namespace outbound {

namespace asio = boost::asio;

namespace {

// Trust anchors: the system store, unless SSL_CERT_FILE (a PEM bundle) and/or SSL_CERT_DIR are
// set, in which case only those are trusted. SSL_CERT_DIR may list several directories
// separated by colons; it is handed to OpenSSL whole, which searches each in turn.
struct TrustStore {
    bool overridden = false;
    std::string file;
    std::string dir;

    static const TrustStore& process() {
        static const TrustStore store = [] {
            TrustStore s;
            if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) s.file = f;
            if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) s.dir = d;
            s.overridden = !s.file.empty() || !s.dir.empty();
            return s;
        }();
        return store;
    }
};

// A failed exchange, quoting the request: Post "https://host/path": <reason>
std::string describeFailure(const OutboundRequest& request, std::string_view reason) {
    std::string text = "Post \"";
    text += request.url;
    text += "\": ";
    text += reason;
    return text;
}

// The name of the first header whose value would split the request (a line break or NUL in
// it), or nullopt when every header is safe to write.
std::optional<std::string_view> unsafeHeader(const std::vector<std::string>& headers) {
    for (std::string_view header : headers) {
        if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            return header.substr(0, header.find(':'));
    }
    return std::nullopt;
}

// The awaiting coroutine's completion handler, type-erased. It is resumed on its own executor,
// never inline on our strand.
struct Completion {
    virtual ~Completion() = default;
    virtual void complete(OutboundResult result) = 0;
};

template <class Handler>
struct CompletionFor final : Completion {
    explicit CompletionFor(Handler h) : handler(std::move(h)) {}
    void complete(OutboundResult result) override {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, asio::append(std::move(handler), std::move(result)));
    }
    Handler handler;
};

// The smallest upload buffer libcurl takes.
constexpr long kUploadBufferSize = 16384;

// libcurl workaround: up to 8.6 a transfer keeps its upload buffer until it ends (see
// Transfer::onProgress); 8.7 reads request bodies through a new layer, not measured here.
constexpr bool uploadBufferHeldToTheEnd(unsigned curlVersionNum) {
    return curlVersionNum < 0x080700;
}

class Transfer final : public detail::CurlTransfer {
  public:
    using Handler = std::unique_ptr<Completion>;

    // Gives the broker of the shared transport's tunnels, made on first use (null when none
    // can be).
    using TunnelsSource = std::function<std::shared_ptr<detail::TunnelBroker>()>;

    Transfer(asio::io_context& io, const CurlApi& curl, OutboundRequest request,
             std::chrono::steady_clock::time_point asked)
        : curl_(curl), request_(std::move(request)), work_(io.get_executor()), asked_(asked) {
        error_[0] = '\0';
    }

    ~Transfer() override {
        if (easy_) curl_.easy_cleanup(easy_);
        if (headers_) curl_.slist_free_all(headers_);
        if (connectTo_) curl_.slist_free_all(connectTo_);
    }

    CURL* easy() const override { return easy_; }
    // The multi handle that will run the transfer; set after configure().
    void attach(std::shared_ptr<detail::CurlMulti> multi) { multi_ = std::move(multi); }
    const std::string& sharingKey() const override { return sharingKey_; }

    unsigned descriptors() const override { return tunnelRoute_ ? limits::kTunnelDescriptors : 1; }

    // The time limit runs from the moment the call was asked for: setting the transfer up and
    // waiting for a connection count against it.
    std::chrono::steady_clock::time_point deadline() const override {
        return asked_ + request_.timeout;
    }

    void admitted(std::chrono::steady_clock::time_point now) override {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline() - now);
        curl_.easy_setopt(easy_, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left.count())));
    }

    // Given up before reaching libcurl: every connection the call could have used was taken or
    // still being set up for the whole of its time. Said so, so that it is not read as the peer
    // being slow to answer.
    void expired() override {
        std::unique_ptr<Transfer> self(this);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked_);
        deliver(OutboundResult{std::nullopt,
                               describe("Timed out after " + std::to_string(waited.count()) +
                                        " milliseconds waiting for a connection")});
    }

    // Sets the easy handle up; false when libcurl refuses (then error() says why).
    bool configure(const TunnelsSource& tunnels) {
        easy_ = curl_.easy_init();
        if (!easy_) return fail("cannot create a transfer");
        auto set = [&](CURLoption option, auto value) {
            if (ok_) ok_ = curl_.easy_setopt(easy_, option, value) == CURLE_OK;
        };
        set(CURLOPT_URL, request_.url.c_str());
        set(CURLOPT_PRIVATE, static_cast<detail::CurlTransfer*>(this));
        set(CURLOPT_ERRORBUFFER, error_);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        set(CURLOPT_WRITEDATA, this);
        // Requests and replies are a few kilobytes; libcurl's default buffers per transfer
        // (16 KiB to receive, 64 KiB to send) would dominate the memory of thousands of
        // requests held at once. These are the smallest it takes.
        set(CURLOPT_BUFFERSIZE, 1024L);
        set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);

        const TrustStore& trust = TrustStore::process();
        if (trust.overridden) {
            set(CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
            set(CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());
        }

        // Our proxy decision is always explicit, and NOPROXY "" keeps libcurl from applying its
        // own reading of the environment on top of it.
        set(CURLOPT_NOPROXY, "");
        const std::string environmentProxy =
            request_.proxy.empty() ? ProxyEnvironment::process().proxyForUrl(request_.url)
                                   : std::string();
        Route route = chooseRoute(request_.proxy, environmentProxy, isHttps(), curlVersion());
        if (route.kind == RouteKind::ownTunnel && !useOwnTunnel(route.proxy, tunnels)) {
            route = chooseRoute(request_.proxy, environmentProxy, isHttps(), curlVersion(),
                                /*ownTunnelPossible=*/false);
        }
        if (route.kind == RouteKind::ownTunnel) {
            // To libcurl the connection is a direct one, to our loopback listener, which relays
            // it through the tunnel (the host's own address is never looked up). A socket pair
            // would need no listener, but libcurl 7.88 connects a socket even when told it is
            // connected already (fixed in 8.0.0, where this path is not taken).
            const std::string to = "::127.0.0.1:" + std::to_string(tunnels_->port());
            connectTo_ = curl_.slist_append(nullptr, to.c_str());
            set(CURLOPT_CONNECT_TO, connectTo_);
            set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::openTunnelSocket);
            set(CURLOPT_OPENSOCKETDATA, this);
            set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::closeTunnelSocket);
            set(CURLOPT_CLOSESOCKETDATA, tunnels_.get());
            set(CURLOPT_PROXY, "");
        } else {
            set(CURLOPT_PROXY, route.proxy.c_str());
        }
        if (route.kind == RouteKind::callProxy) {
            set(CURLOPT_HTTPPROXYTUNNEL, 1L);
            set(CURLOPT_FRESH_CONNECT, 1L);
            set(CURLOPT_FORBID_REUSE, 1L);
        }
        // HTTP/2 where TLS offers it, and then calls to the same peer share its connections (the
        // gate in admission.hpp lets them in so that a connection being set up is waited for,
        // not dialled again). Otherwise HTTP/1.1: each call dials (or reuses an idle
        // connection) at once.
        if (route.multiplexed) {
            set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
            // "https://host:port" (the port may be implied): calls to one peer share.
            const std::string& url = request_.url;
            sharingKey_ = url.substr(0, url.find_first_of("/?#", 8));
        } else {
            set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        }

        for (const std::string& header : request_.headers)
            headers_ = curl_.slist_append(headers_, header.c_str());
        // A body is sent at once; no "Expect: 100-continue" round trip.
        headers_ = curl_.slist_append(headers_, "Expect:");
        set(CURLOPT_HTTPHEADER, headers_);

        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
        set(CURLOPT_POSTFIELDS, request_.body.data());
        if (uploadBufferHeldToTheEnd(curlVersion()) && !request_.body.empty()) {
            set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
            set(CURLOPT_XFERINFODATA, this);
            set(CURLOPT_NOPROGRESS, 0L);
        }
        if (!ok_) return fail("cannot set up the transfer");
        return true;
    }

    void run(Handler handler) {
        handler_ = std::move(handler);
        multi_->start(this);
    }

    // Delivers the result on the caller's executor and frees the transfer.
    void finish(CURLcode code) override {
        std::unique_ptr<Transfer> self(this);
        OutboundResult result;
        if (code == CURLE_OK) {
            long status = 0;
            curl_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
            result.reply = OutboundReply{status, std::move(body_)};
        } else if (tooLarge_) {
            result.error = describe("reply body too large");
        } else if (noRoom_) {
            result.error = describe("no memory left for the reply body");
        } else if (tunnelFailure_ && !tunnelFailure_->empty()) {
            result.error = describe(*tunnelFailure_);
        } else {
            std::string reason = error_[0] ? error_ : curl_.easy_strerror(code);
            if (code == CURLE_OPERATION_TIMEDOUT) reason = timedFromTheAsk(std::move(reason));
            result.error = describe(reason);
        }
        deliver(std::move(result));
    }

    OutboundResult failure() const { return OutboundResult{std::nullopt, describe(setupError_)}; }

  private:
    // The version of the libcurl loaded, which decides how calls go (see transfer_route.hpp).
    unsigned curlVersion() const {
        static const unsigned version = curl_.version_info(CURLVERSION_NOW)->version_num;
        return version;
    }

    // libcurl says how long it had the transfer ("... timed out after N milliseconds ..."); the
    // call's time ran from the moment it was asked for, which the text then gives instead.
    std::string timedFromTheAsk(std::string reason) const {
        static constexpr std::string_view kAfter = "timed out after ";
        const std::size_t at = reason.find(kAfter);
        if (at == std::string::npos) return reason;
        const std::size_t from = at + kAfter.size();
        std::size_t to = from;
        while (to < reason.size() && common::isAsciiDigit(reason[to])) ++to;
        if (to == from || reason.compare(to, 13, " milliseconds") != 0) return reason;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked_);
        return reason.replace(from, to - from, std::to_string(took.count()));
    }

    bool isHttps() const { return common::startsWithIgnoringAsciiCase(request_.url, "https://"); }

    // Whether the call goes through a tunnel of our own through `proxy`, and where it leads:
    // not when the proxy address doesn't parse or no listener could be opened.
    bool useOwnTunnel(const std::string& proxy, const TunnelsSource& tunnels) {
        auto url = CurlUrl::parse(curl_, request_.url);
        if (!url) return false;
        auto host = url->part(CURLUPART_HOST);
        auto port = url->part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (!host || !port) return false;
        auto route = detail::tunnelRoute(curl_, proxy, *host + ":" + *port);
        if (!route || !(tunnels_ = tunnels())) return false;
        tunnelRoute_ = std::move(route);
        tunnelFailure_ = std::make_shared<std::string>();
        return true;
    }

    // libcurl wants a new connection for this transfer: a socket that leads through a tunnel.
    static curl_socket_t openTunnelSocket(void* user, curlsocktype purpose, curl_sockaddr*) {
        auto* self = static_cast<Transfer*>(user);
        if (purpose != CURLSOCKTYPE_IPCXN || !self->tunnelRoute_) return CURL_SOCKET_BAD;
        int fd = self->tunnels_->socketFor(*self->tunnelRoute_, self->tunnelFailure_);
        return fd < 0 ? CURL_SOCKET_BAD : fd;
    }

    // The broker outlives every transfer and connection of the shared transport.
    static int closeTunnelSocket(void* broker, curl_socket_t fd) {
        static_cast<detail::TunnelBroker*>(broker)->closed(fd);
        return 0;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::size_t n = size * count;
        if (self->body_.size() + n > limits::kMaxReplyBody) {
            // Give the capped body back now, not when libcurl has wound the transfer down and
            // the failure has been delivered.
            self->tooLarge_ = true;
            std::string().swap(self->body_);
            return CURL_WRITEFUNC_ERROR;
        }
        if (const std::size_t size = self->body_.size() + n; size > self->body_.capacity()) {
            // Grown here, the way the string would grow itself, so that the room taken for the
            // reply is what it holds.
            const std::size_t grown =
                std::min(limits::kMaxReplyBody, std::max(size, 2 * self->body_.capacity()));
            if (self->request_.replyRoom &&
                !self->request_.replyRoom(grown - self->body_.capacity())) {
                self->noRoom_ = true;
                std::string().swap(self->body_);
                return CURL_WRITEFUNC_ERROR;
            }
            self->body_.reserve(grown);
        }
        self->body_.append(data, n);
        return n;
    }

    // A body sent as HTTP/2 DATA frames (and any body of 64 KiB or more) goes out through an
    // upload buffer of 16 KiB, which libcurl keeps until the transfer ends: a call waiting for
    // its answer holds it (and the page of it the body was copied to) all that time. Once every
    // byte of the body is written, setting the buffer's size frees it; libcurl allocates it
    // again if it must send the body once more, as on a connection that died when reused.
    // Progress reports stop with that.
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t total, curl_off_t sent) {
        auto* self = static_cast<Transfer*>(user);
        if (total > 0 && sent >= total) {
            self->curl_.easy_setopt(self->easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
            self->curl_.easy_setopt(self->easy_, CURLOPT_NOPROGRESS, 1L);
        }
        return 0;
    }

    bool fail(const char* why) {
        setupError_ = why;
        return false;
    }

    std::string describe(std::string_view reason) const {
        return describeFailure(request_, reason);
    }

    void deliver(OutboundResult result) { handler_->complete(std::move(result)); }

    const CurlApi& curl_;
    OutboundRequest request_;
    std::shared_ptr<detail::CurlMulti> multi_;
    std::shared_ptr<detail::TunnelBroker> tunnels_;  // set when the call goes through our tunnel
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::chrono::steady_clock::time_point asked_;
    Handler handler_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    curl_slist* connectTo_ = nullptr;
    std::string sharingKey_;
    std::optional<detail::TunnelRoute> tunnelRoute_;
    std::shared_ptr<std::string> tunnelFailure_;  // written by the tunnel, which may outlive us
    std::string body_;
    std::string setupError_;
    bool ok_ = true;
    bool tooLarge_ = false;
    bool noRoom_ = false;
    char error_[CURL_ERROR_SIZE];
};

}  // namespace

struct OutboundClient::Impl {
    Impl(asio::io_context& context, unsigned clients) : io(context), clients(clients) {}

    // The shared transport is a few multi handles (see limits.hpp), each call going to
    // the least busy of its group (the first when all are idle, so calls one after another
    // reuse one connection).
    asio::io_context& io;
    const unsigned clients;  // in the process, sharing its descriptors
    // Made on the first outbound call, as libcurl itself is loaded then: setting libcurl and
    // its TLS library up is most of the service's start-up work and resident memory, and Local
    // Fallback mode never needs them.
    std::once_flag once;
    std::vector<std::shared_ptr<detail::CurlMulti>> plainShards;
    std::vector<std::shared_ptr<detail::CurlMulti>> sharingShards;
    // The shared transport's tunnels through an HTTP proxy, made when a call first needs them
    // (see transfer_plan.hpp): only then is a loopback port listened on. Null when no listener
    // could be opened; libcurl then tunnels itself.
    std::once_flag tunnelsOnce;
    std::shared_ptr<detail::TunnelBroker> tunnelBroker;

    void setUp(const CurlApi& curl) {
        std::call_once(once, [&] {
            const long budget = detail::CurlMulti::connectionBudget() / clients;
            const long sharing = limits::sharingDescriptorsPerHandle(budget);
            const long plain = limits::plainDescriptorsPerHandle(budget);
            for (unsigned i = 0; i < limits::kPlainShards + limits::kSharingShards; ++i) {
                const bool shares = i >= limits::kPlainShards;
                auto& group = shares ? sharingShards : plainShards;
                group.push_back(
                    detail::CurlMulti::create(io, curl, false, shares ? sharing : plain));
            }
        });
    }

    std::shared_ptr<detail::TunnelBroker> tunnels() {
        std::call_once(tunnelsOnce, [&] {
            tunnelBroker = detail::TunnelBroker::create(io);
            // Connections of every handle may close their sockets through it.
            for (const auto* group : {&plainShards, &sharingShards})
                for (const auto& shard : *group) shard->holdUntilClosed(tunnelBroker);
        });
        return tunnelBroker;
    }

    const std::shared_ptr<detail::CurlMulti>& leastBusy(bool sharing) const {
        const auto& group = sharing ? sharingShards : plainShards;
        const std::shared_ptr<detail::CurlMulti>* best = &group.front();
        for (const auto& shard : group) {
            if (shard->load() < (*best)->load()) best = &shard;
        }
        return *best;
    }
};

OutboundClient::OutboundClient(asio::io_context& io, unsigned clients)
    : impl_(std::make_unique<Impl>(io, std::max(1u, clients))) {}

OutboundClient::~OutboundClient() = default;

asio::awaitable<OutboundResult> OutboundClient::send(OutboundRequest request) {
    const auto asked = std::chrono::steady_clock::now();
    const CurlLoad& curl = curlApi();
    if (!curl.api) co_return OutboundResult{std::nullopt, describeFailure(request, curl.error)};
    if (auto name = unsafeHeader(request.headers)) {
        co_return OutboundResult{std::nullopt,
                                 describeFailure(request, "invalid header field value for \"" +
                                                              std::string(*name) + "\"")};
    }
    impl_->setUp(*curl.api);
    // A proxied call gets a multi handle of its own: its connections are never offered to, or
    // taken from, anybody else, and close when it ends.
    const bool ownMulti = !request.proxy.empty();
    Impl* impl = impl_.get();
    auto transfer = std::make_unique<Transfer>(impl->io, *curl.api, std::move(request), asked);
    if (!transfer->configure([impl] { return impl->tunnels(); })) co_return transfer->failure();
    transfer->attach(ownMulti ? detail::CurlMulti::create(impl_->io, *curl.api, true)
                              : impl_->leastBusy(!transfer->sharingKey().empty()));
    Transfer* raw = transfer.release();
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(OutboundResult)>(
        [raw](auto handler) {
            raw->run(std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler)));
        },
        asio::use_awaitable);
}

PeerCall peerCallThrough(OutboundClient& client) {
    return [&client](OutboundRequest request) { return client.send(std::move(request)); };
}

}  // namespace outbound

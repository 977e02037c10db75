#pragma once
// CONNECT tunnels through an HTTP proxy, opened by us and handed to libcurl as a connected
// socket, so that libcurl sees a direct connection to the peer. It then negotiates HTTP/2 and
// multiplexes many requests over one tunnel, which libcurl 7.87 to 7.88 fail to do over tunnels
// of their own ("no filter connected"); used with those versions only (transfer_plan.hpp).
// Private to the outbound client.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "outbound/curl_api.hpp"

namespace outbound::detail {

struct TunnelRoute {
    std::string proxyHost;  // name or address; an IPv6 address without brackets
    std::uint16_t proxyPort = 0;
    std::string proxyAuthorization;  // "Basic <credentials>" when the proxy address has a user
    std::string target;              // the CONNECT target, "host:port"
};

// The route through `proxy` (an http:// address, or one without a scheme) to `target`
// ("host:port"); nullopt for any other kind of proxy, or an address that doesn't parse.
std::optional<TunnelRoute> tunnelRoute(const CurlApi& curl, const std::string& proxy,
                                       std::string target);

// Hands libcurl sockets that lead through tunnels. libcurl connects each socket we give it to
// our loopback listener (CURLOPT_CONNECT_TO sends it there), and the connection it makes is
// relayed, byte for byte, to a connection to the proxy once the proxy has opened the tunnel;
// until then what libcurl writes waits in the socket. A connection to the listener that does not
// come from a socket we handed out is closed at once. When a tunnel can't be opened, the reason,
// worded as libcurl words its own, goes to the `failure` given with the socket, and libcurl sees
// the connection closed. A relay ends when either side closes.
class TunnelBroker : public std::enable_shared_from_this<TunnelBroker> {
  public:
    // Listens on a loopback port; nullptr when it can't. The listener runs on a strand of its
    // own and every tunnel's relay on another, so the broker may be called from any thread.
    static std::shared_ptr<TunnelBroker> create(boost::asio::io_context& io);
    ~TunnelBroker();

    std::uint16_t port() const { return port_; }
    // A socket for libcurl to connect to port(), bound to a port of its own by which the
    // connection is recognised; -1 (errno set) when none can be made.
    int socketFor(TunnelRoute route, std::shared_ptr<std::string> failure);
    // libcurl is done with a socket (connected or not); closes it.
    void closed(int fd);

  private:
    struct Impl;
    explicit TunnelBroker(std::unique_ptr<Impl> impl, std::uint16_t port);
    // On the listener's strand.
    void acceptNext();

    std::unique_ptr<Impl> impl_;
    std::uint16_t port_;
};

// The request that asks the proxy for the tunnel.
std::string connectRequest(const TunnelRoute& route);

// The outcome of the proxy's reply head to the CONNECT: empty when the tunnel is open, else the
// failure text.
std::string connectOutcome(std::string_view replyHead);

}  // namespace outbound::detail

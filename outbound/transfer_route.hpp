#pragma once
// Which way a call goes: straight to its peer, through the environment's proxy, through a tunnel
// of our own to that proxy, or through the call's own proxy. A pure function of the call's
// proxy, the environment's proxy for its address, its scheme and the libcurl loaded, so that
// every way is tested whatever the machine has; the client applies the choice as libcurl
// options.

#include <string>
#include <string_view>

namespace outbound {

enum class RouteKind {
    direct,            // no proxy
    environmentProxy,  // the environment's proxy, with libcurl's own tunnel for HTTPS
    ownTunnel,         // the environment's http:// proxy, through a CONNECT tunnel we open
    callProxy,         // the call's own proxy, on connections of the call's own
};

struct Route {
    RouteKind kind = RouteKind::direct;
    // The proxy the call goes through; empty when direct.
    std::string proxy;
    // HTTP/2 where TLS offers it, calls to one peer sharing connections; else HTTP/1.1.
    bool multiplexed = false;
};

// `callProxy` is the call's own (empty: none), which wins over `environmentProxy`, the
// environment's proxy for the call's address (empty: none). `ownTunnelPossible` false when a
// tunnel of our own was chosen but cannot be had (the proxy address does not parse, no loopback
// listener): the call then goes the way libcurl goes through any other proxy.
Route chooseRoute(std::string_view callProxy, std::string_view environmentProxy, bool https,
                  unsigned curlVersionNum, bool ownTunnelPossible = true);

}  // namespace outbound
